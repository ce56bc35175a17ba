#!/usr/bin/env bash
# One complete setup in a throwaway sandbox under <build>/demo: a fake Kylix 3
# installation, a fake home with a Desktop directory, and a Vorlanta
# directory holding a copy of setupVT and an old settings file. Nothing
# outside the sandbox is touched.
#   tools/demo.sh [BUILD [PROGRAM]]: the sandbox goes to BUILD/demo; PROGRAM
#   is the setupVT to run (default BUILD/setupVT).
set -euo pipefail
build=${1:-build}
program=${2:-$build/setupVT}
demo="$build/demo"
rm -rf "$demo"
mkdir -p "$demo/kylix3/bin" "$demo/home/Desktop" "$demo/vorlanta"
demo=$(cd "$demo" && pwd)
: >"$demo/kylix3/bin/resbind"
: >"$demo/kylix3/bin/libborqt-6.9-qt2.3.so"
cp "$program" "$demo/vorlanta/setupVT"
printf '; written by hand\r\n[General]\r\n  Language = de\r\n[ Options ]\r\nResbindLocation = /usr/local/kylix3/bin/resbind\r\n' \
  >"$demo/vorlanta/Vorlanta.ini"

section() { printf '\n== %s\n' "$1"; }

section "the sandbox"
echo "Kylix 3:  $demo/kylix3"
echo "home:     $demo/home"
echo "Vorlanta: $demo/vorlanta (the current directory)"
section "Vorlanta.ini before the run"
cat "$demo/vorlanta/Vorlanta.ini" | sed 's/\r$/\\r/'

section "the run: cd vorlanta && ./setupVT, answering $demo/kylix3"
status=0
# setupVT runs on a pseudo-terminal (script); the answer is typed once the
# prompt stands there, so the transcript shows what a user sees.
cd "$demo/vorlanta"
coproc RUN { env -i PATH=/usr/bin:/bin HOME="$demo/home" TERM=dumb script -qefc ./setupVT /dev/null 2>&1; }
run_pid=$RUN_PID
exec {from_run}<&"${RUN[0]}" {to_run}>&"${RUN[1]}"
shown=""
while IFS= read -r -d '' -n 1 byte <&"$from_run"; do
  [ "$byte" = $'\r' ] && continue
  shown+=$byte
  printf '%s' "$byte"
  [[ $shown == *"location: " ]] && break
done
printf '%s\n' "$demo/kylix3" >&"$to_run"
exec {to_run}>&-
tr -d '\r' <&"$from_run"
wait "$run_pid" || status=$?
cd - >/dev/null
echo "[exit status $status]"

for file in "$demo/vorlanta/startVT" "$demo/vorlanta/Vorlanta.ini" "$demo/home/Desktop/Vorlanta.desktop"; do
  section "$(stat -c '%A (%a)' "$file") ${file#"$demo"/}"
  cat "$file"
done
