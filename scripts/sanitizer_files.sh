# The sanitizers' suppression files and GStreamer's plugin-scanner wrapper, copied where
# every user the suite's programs may become can read and run them. serve started as
# root runs as nobody, and a clone may sit in a folder only root may enter: the files
# in the clone itself would then be out of its reach (the runtime fails to read its
# suppressions, GStreamer's scanner cannot start). Sourced; the caller removes the
# folder when done.
#   public_sanitizer_files ROOT    prints the folder made
public_sanitizer_files() {
  local root="$1" dir
  dir="$(mktemp -d /tmp/framegrab-sanitizers.XXXXXX)"
  cp "$root"/tests/sanitizers/lsan.supp "$root"/tests/sanitizers/tsan.supp "$root"/tests/sanitizers/gst-plugin-scanner "$dir"/
  cat "$root"/tests/sanitizers/lsan.supp "$root"/tests/sanitizers/lsan-fast-unwind.supp >"$dir"/lsan-fast-unwind.supp
  chmod 0644 "$dir"/lsan.supp "$dir"/lsan-fast-unwind.supp "$dir"/tsan.supp
  chmod 0755 "$dir"/gst-plugin-scanner "$dir"
  echo "$dir"
}
