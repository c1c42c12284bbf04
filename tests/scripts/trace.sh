# Sourced by the test scripts that read port traces.

# I2C transactions in a trace file: each begins with a start, SDA going low while SCL
# stays high (both lines high, then SDA low).
transactions() {
  awk '$1 == "W8" && $2 == "0x0324" { if (prev == "0x03" && $3 == "0x02") n++; prev = $3 } END { print n + 0 }' "$1"
}
