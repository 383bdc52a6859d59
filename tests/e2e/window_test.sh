#!/usr/bin/env bash
# The desktop window in a real X server (Xvfb): a run shows its window and
# ends by itself with status 0; without orbPush.ini the "Error" box appears.
# Screenshots of both are kept as artefacts.
#   window_test.sh path/to/orbpush artefact-folder
set -euo pipefail

orbpush=$(realpath "$1")
artefacts=$2
support=$(cd "$(dirname "$0")/../support" && pwd)
mkdir -p "$artefacts"
scratch=$(mktemp -d /tmp/orbpush-window.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
wait_for_file() { for _ in $(seq 200); do [[ -s "$1" ]] && return 0; sleep 0.1; done; fail "$1 did not appear"; }

mkdir -p "$scratch/server" "$scratch/mail" "$scratch/run/site" "$scratch/empty"
/usr/bin/python3 "$support/ftp_server.py" --root "$scratch/server" --user u --password window-pw \
  --port-file "$scratch/ftp.port" --idle-exit 120 >/dev/null </dev/null &
pids+=($!)
/usr/bin/python3 "$support/smtp_sink.py" --dir "$scratch/mail" --port-file "$scratch/smtp.port" --idle-exit 120 \
  >/dev/null </dev/null &
pids+=($!)
wait_for_file "$scratch/ftp.port"
wait_for_file "$scratch/smtp.port"

# Enough files that the run lasts a few seconds, long enough to be seen.
for d in $(seq 1 50); do
  mkdir -p "$scratch/run/site/folder $d"
  for f in $(seq 1 40); do echo "file $f of folder $d" > "$scratch/run/site/folder $d/page-$f.html"; done
done
cat > "$scratch/run/orbPush.ini" <<INI
[local]
path=site
log=orbpush.log
[ftp_host]
hostname=127.0.0.1
port=$(cat "$scratch/ftp.port")
username=u
password=window-pw
passive=1
ftp_type=1
[mail]
host=127.0.0.1
port=$(cat "$scratch/smtp.port")
to=ops@example.org
INI
chmod 600 "$scratch/run/orbPush.ini"

cat > "$scratch/inside-x.sh" <<'INNER'
#!/usr/bin/env bash
# Runs inside Xvfb: $1 orbpush, $2 run folder, $3 empty folder, $4 artefacts.
set -uo pipefail
orbpush=$1 run=$2 empty=$3 artefacts=$4
window_id() { xwininfo -root -tree 2>/dev/null | awk -v t="\"$1\"" 'index($0, t) { print $1; exit }'; }
wait_window() { for _ in $(seq 100); do id=$(window_id "$1"); [[ -n "$id" ]] && { echo "$id"; return 0; }; sleep 0.1; done; return 1; }

# A run: the window appears, shows the progress lines, and ends by itself.
(cd "$run" && exec "$orbpush") & pid=$!
id=$(wait_window MainForm) || { echo "FAIL: no MainForm window" >&2; kill "$pid"; exit 1; }
sleep 2
timeout 20 import -window "$id" "$artefacts/window-run.png" || echo "note: no screenshot of the run" >&2
for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then echo "FAIL: the window did not end by itself" >&2; kill "$pid"; exit 1; fi
wait "$pid"; status=$?
[[ $status -eq 0 ]] || { echo "FAIL: exit status $status after the run" >&2; exit 1; }
grep -q "done, exiting" "$run/orbpush.log" || { echo "FAIL: the run did not reach its end" >&2; exit 1; }

# No configuration: the "Error" box appears and waits for a person.
(cd "$empty" && exec "$orbpush") & pid=$!
id=$(wait_window Error) || { echo "FAIL: no Error box" >&2; kill "$pid"; exit 1; }
sleep 0.5
timeout 20 import -window root "$artefacts/window-missing-config.png" || echo "note: no screenshot of the box" >&2
kill -0 "$pid" 2>/dev/null || { echo "FAIL: the program did not wait" >&2; exit 1; }
kill "$pid"; wait "$pid" 2>/dev/null

# Without the window program beside it, the console program runs on the
# console and says so once; --console keeps it there without a word.
alone=$(mktemp -d)
cp "$orbpush" "$alone/orbpush"
(cd "$empty" && "$alone/orbpush" >"$alone/out" 2>"$alone/err"); status=$?
rm -f "$alone/orbpush"
[[ $status -eq 1 ]] || { echo "FAIL: status $status without the window program" >&2; exit 1; }
[[ $(grep -c "the window is not installed" "$alone/err") -eq 1 ]] || { echo "FAIL: no single notice on stderr" >&2; cat "$alone/err" >&2; exit 1; }
grep -q "Can't open orbPush.ini file" "$alone/err" || { echo "FAIL: the console did not run" >&2; exit 1; }
(cd "$empty" && "$orbpush" --console >"$alone/out" 2>"$alone/err"); status=$?
[[ $status -eq 1 ]] || { echo "FAIL: status $status with --console" >&2; exit 1; }
grep -q "Error: Can't open orbPush.ini file" "$alone/err" || { echo "FAIL: --console did not stay on the console" >&2; exit 1; }
rm -rf "$alone"
echo "window test passed"
INNER

xvfb-run -a -s "-screen 0 1280x800x24 -noreset" bash "$scratch/inside-x.sh" "$orbpush" "$scratch/run" "$scratch/empty" "$artefacts"
ls -l "$artefacts"/window-*.png
