# Sourced: the recorder scripts' checks. `check NAME CONDITION-RESULT DETAIL`
# prints and counts a failure in $failures unless CONDITION-RESULT is 1.
failures=0
check() {
  if [[ $2 != 1 ]]; then
    printf 'FAIL %s: %s\n' "$1" "$3"
    failures=$((failures + 1))
  fi
}
