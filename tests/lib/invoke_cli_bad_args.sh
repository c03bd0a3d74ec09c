#!/bin/sh
# ambrel-invoke with argument text that is no usable JSON: each case ends with
# a clear message on standard error and exit code 2, never an abort.
# usage: invoke_cli_bad_args.sh PATH-TO-AMBREL-INVOKE
invoke=$1
deep=$(printf '%200s' '' | tr ' ' '[')$(printf '%200s' '' | tr ' ' ']')
status=0
check() {  # ARGS EXPECTED-MESSAGE-PART
    err=$("$invoke" greet "$1" 2>&1 >/dev/null)
    code=$?
    case "$err" in
        "ambrel-invoke: the arguments are not JSON: "*"$2"*) ;;
        *) echo "FAIL: $(printf '%.40s' "$1"): message: $err"; status=1 ;;
    esac
    if [ "$code" -ne 2 ]; then echo "FAIL: $(printf '%.40s' "$1"): exit code $code"; status=1; fi
}
check '{"name":1e400}' "number overflow"
check '{"name":-1e400}' "number overflow"
check '{"name":' "syntax error"
check "$deep" "JSON nested deeper than 128 levels"
exit $status
