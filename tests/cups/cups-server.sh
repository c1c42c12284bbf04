#!/usr/bin/env bash
# A private CUPS server for the print tests, with a PDF printer as its default.
#   source cups-server.sh; cups_start   -> exports CUPS_SERVER and FRAMEGRAB_TEST_PDF_DIR,
#                                          or FRAMEGRAB_TEST_CUPS_SKIP with the reason
#   cups_stop                           -> stops the server it started, removes its files
# Everything lives in a temporary directory except the PDF driver's per-queue setting,
# which the driver only reads from /etc/cups; that one file is named after this run's
# own queue (two runs side by side never share it) and removed again on stop.

CUPS_QUEUE=""
CUPS_DIR=""
CUPS_PID=""

cups_skip() {
  export FRAMEGRAB_TEST_CUPS_SKIP="$1"
  echo "Print test will be skipped: $1" >&2
}

cups_start() {
  if [ ! -x /usr/sbin/cupsd ] || [ ! -x /usr/lib/cups/backend/cups-pdf ]; then
    cups_skip "cupsd or the cups-pdf driver is not installed"; return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    cups_skip "the PDF printer driver needs a CUPS server run as root"; return 0
  fi
  CUPS_DIR="$(mktemp -d /tmp/framegrab-cups.XXXXXX)"
  CUPS_QUEUE="FramegrabTestPDF_${CUPS_DIR##*.}"
  chmod 755 "$CUPS_DIR"
  mkdir -p "$CUPS_DIR"/{spool,tmp,cache,state,log,out,pdfspool}
  chgrp lp "$CUPS_DIR/tmp" && chmod 1770 "$CUPS_DIR/tmp"
  chmod 1777 "$CUPS_DIR/out"
  cat > "$CUPS_DIR/cupsd.conf" <<CONF
Listen $CUPS_DIR/cups.sock
LogLevel warn
WebInterface No
Browsing No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Location /admin>
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
  cat > "$CUPS_DIR/cups-files.conf" <<CONF
ServerRoot $CUPS_DIR
RequestRoot $CUPS_DIR/spool
TempDir $CUPS_DIR/tmp
CacheDir $CUPS_DIR/cache
StateDir $CUPS_DIR/state
AccessLog $CUPS_DIR/log/access_log
ErrorLog $CUPS_DIR/log/error_log
PageLog $CUPS_DIR/log/page_log
ServerBin /usr/lib/cups
DataDir /usr/share/cups
CONF
  cat > "/etc/cups/cups-pdf-$CUPS_QUEUE.conf" <<CONF
Out $CUPS_DIR/out
AnonDirName $CUPS_DIR/out
Spool $CUPS_DIR/pdfspool
Log $CUPS_DIR/log
CONF
  /usr/sbin/cupsd -f -c "$CUPS_DIR/cupsd.conf" -s "$CUPS_DIR/cups-files.conf" &
  CUPS_PID=$!
  for _ in $(seq 1 50); do [ -S "$CUPS_DIR/cups.sock" ] && break; sleep 0.1; done
  if [ ! -S "$CUPS_DIR/cups.sock" ]; then
    cups_stop; cups_skip "cupsd did not start"; return 0
  fi
  if ! lpadmin -h "$CUPS_DIR/cups.sock" -p "$CUPS_QUEUE" -v "cups-pdf:/$CUPS_QUEUE" \
         -P /usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd -E 2>/dev/null ||
     ! lpadmin -h "$CUPS_DIR/cups.sock" -d "$CUPS_QUEUE"; then
    cups_stop; cups_skip "the PDF printer could not be added"; return 0
  fi
  export CUPS_SERVER="$CUPS_DIR/cups.sock"
  export FRAMEGRAB_TEST_PDF_DIR="$CUPS_DIR/out"
  unset FRAMEGRAB_TEST_CUPS_SKIP
  echo "CUPS server for the print tests: $CUPS_SERVER (PID $CUPS_PID)"
}

cups_stop() {
  if [ -n "$CUPS_PID" ]; then
    kill "$CUPS_PID" 2>/dev/null
    wait "$CUPS_PID" 2>/dev/null
    CUPS_PID=""
  fi
  [ -n "$CUPS_QUEUE" ] && rm -f "/etc/cups/cups-pdf-$CUPS_QUEUE.conf"
  [ -n "$CUPS_DIR" ] && rm -rf "$CUPS_DIR"
  CUPS_DIR=""
}
