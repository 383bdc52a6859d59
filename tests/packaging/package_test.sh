#!/usr/bin/env bash
# The Debian packages of a built tree: what cpack makes of it, the packages'
# files and control fields, the systemd units, and the program as extracted
# from its package.
#   package_test.sh CPACK BUILD_DIR VERSION WITH_GUI(0|1)
# Exit status 77 (skipped) when the Debian tools or cpack are missing.
set -uo pipefail

cpack=$1 build=$2 version=$3 with_gui=$4

skip() {
  echo "SKIP: $*"
  exit 77
}
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed (no Debian package tools here)"
command -v "$cpack" >/dev/null || skip "cpack ($cpack) is not installed"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# --- The packages ----------------------------------------------------------

if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  command -v dpkg-shlibdeps >/dev/null || echo "dpkg-shlibdeps is missing: install dpkg-dev (scripts/setup test)"
  echo "FAIL: cpack could not make the packages"
  exit 1
fi
arch=$(dpkg --print-architecture)
cli=$tmp/out/orbpush_${version}_${arch}.deb
gui=$tmp/out/orbpush-gui_${version}_${arch}.deb
if [[ ! -f $cli ]]; then
  ls -l "$tmp/out"
  echo "FAIL: no $(basename "$cli")"
  exit 1
fi
if [[ $with_gui == 1 ]]; then
  if [[ ! -f $gui ]]; then
    ls -l "$tmp/out"
    echo "FAIL: no $(basename "$gui")"
    exit 1
  fi
  debs=("$cli" "$gui")
else
  [[ ! -e $gui ]] || fail "a window package was made by a build without the window"
  debs=("$cli")
fi
pass "cpack made ${debs[*]##*/}"

# --- Files: exactly these, below /usr, owned by root, open to read ----------

# The regular files of a package, one "mode path" a line, sorted.
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $1, $6 }' | sort; }

expected_cli=$(sort <<'EOF'
-rwxr-xr-x ./usr/bin/orbpush
-rw-r--r-- ./usr/lib/systemd/system/orbpush@.service
-rw-r--r-- ./usr/lib/systemd/system/orbpush@.timer
-rw-r--r-- ./usr/lib/systemd/user/orbpush@.service
-rw-r--r-- ./usr/lib/systemd/user/orbpush@.timer
-rw-r--r-- ./usr/share/doc/orbpush/orbPush.ini.sample
-rw-r--r-- ./usr/share/man/man1/orbpush.1.gz
EOF
)
actual=$(files_of "$cli")
if [[ $actual == "$expected_cli" ]]; then
  pass "orbpush holds its program, manual page, sample configuration and units"
else
  fail "orbpush's files differ from the expected ones:"
  diff <(echo "$expected_cli") <(echo "$actual")
fi
if [[ $with_gui == 1 ]]; then
  actual=$(files_of "$gui")
  if [[ $actual == "-rwxr-xr-x ./usr/bin/orbpush-gui" ]]; then
    pass "orbpush-gui holds the window program alone"
  else
    fail "orbpush-gui's files differ from ./usr/bin/orbpush-gui alone:"
    echo "$actual"
  fi
fi
for deb in "${debs[@]}"; do
  bad=$(dpkg-deb -c "$deb" | awk '$2 != "root/root" || ($1 ~ /^d/ && $1 != "drwxr-xr-x") || $6 !~ /^\.\/usr\//')
  [[ -z $bad ]] || fail "$(basename "$deb"): entries not owned by root, folders not 0755 or outside /usr:"$'\n'"$bad"
done

# --- Control fields ---------------------------------------------------------

field() { dpkg-deb -f "$1" "$2"; }
# The names in a Depends field, one a line, without versions.
dependency_names() { tr ',' '\n' <<<"$1" | sed -e 's/(.*)//' -e 's/[[:space:]]//g' | sed '/^$/d'; }
windowing='qt|x11|xcb|xkb|libgl|libegl|libopengl|libglx|libglvnd|wayland|libdrm|fontconfig|freetype'

for deb in "${debs[@]}"; do
  name=$(basename "$deb" | cut -d_ -f1)
  [[ $(field "$deb" Package) == "$name" ]] || fail "$name: Package is '$(field "$deb" Package)'"
  [[ $(field "$deb" Version) == "$version" ]] || fail "$name: Version is '$(field "$deb" Version)', not $version"
  [[ $(field "$deb" Architecture) == "$arch" ]] || fail "$name: Architecture is '$(field "$deb" Architecture)'"
  for f in Maintainer Section Description; do
    [[ -n $(field "$deb" "$f") ]] || fail "$name: no $f field"
  done
  [[ -z $(field "$deb" Homepage) ]] || fail "$name: has a Homepage field"
done

cli_depends=$(field "$cli" Depends)
echo "orbpush Depends: $cli_depends"
# Found by dpkg-shlibdeps in the program: the C library and OpenSSL at least.
dependency_names "$cli_depends" | grep -qx 'libc6' || fail "orbpush does not depend on libc6 (dpkg-shlibdeps not run?)"
dependency_names "$cli_depends" | grep -q '^libssl' || fail "orbpush does not depend on OpenSSL's library"
# SFTP runs the system's ssh.
dependency_names "$cli_depends" | grep -qx 'openssh-client' || fail "orbpush does not depend on openssh-client"
if dependency_names "$cli_depends" | grep -Eiq "$windowing|orbpush"; then
  fail "orbpush depends on a window library or on itself: $cli_depends"
else
  pass "orbpush depends on no Qt, X11 or GL library"
fi
if [[ $with_gui == 1 ]]; then
  gui_depends=$(field "$gui" Depends)
  echo "orbpush-gui Depends: $gui_depends"
  tr ',' '\n' <<<"$gui_depends" | sed 's/^[[:space:]]*//;s/[[:space:]]*$//' | grep -qxF "orbpush (= $version)" ||
    fail "orbpush-gui does not depend on orbpush (= $version)"
  dependency_names "$gui_depends" | grep -q '^libqt6widgets' || fail "orbpush-gui does not depend on Qt's widgets library"
fi

# --- Extracted: the program runs, the units find what they name -------------

root=$tmp/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
units=$root/usr/lib/systemd

said=$("$root/usr/bin/orbpush" --version 2>&1)
[[ $said == "orbpush $version" ]] && pass "the extracted orbpush runs: $said" ||
  fail "the extracted orbpush --version says '$said'"
libraries=$(ldd "$root/usr/bin/orbpush" 2>&1)
if grep -Eiq "$windowing" <<<"$libraries"; then
  fail "the extracted orbpush loads a window library:"$'\n'"$libraries"
else
  pass "ldd of orbpush shows no Qt, X11 or GL library"
fi
grep -q 'not found' <<<"$libraries" && fail "orbpush needs a library that is not here:"$'\n'"$libraries"
if [[ $with_gui == 1 ]]; then
  # orbpush starts the window program found beside itself.
  [[ -x $root/usr/bin/orbpush-gui ]] || fail "orbpush-gui is not beside orbpush"
fi

# The value of a key in a unit file (the last one given).
unit_value() { sed -n "s/^$2=//p" "$1" | tail -n 1; }
for kind in system user; do
  service=$units/$kind/orbpush@.service
  program=$(unit_value "$service" ExecStart | cut -d' ' -f1)
  [[ $program == /usr/bin/orbpush ]] || fail "$kind service runs '$program', not /usr/bin/orbpush"
  [[ -x $root$program ]] || fail "$kind service runs $program, which the packages do not hold"
  [[ -f $units/$kind/orbpush@.timer ]] || fail "$kind timer has no service beside it"
done
# The system service reads the configuration it loads as a credential.
service=$units/system/orbpush@.service
credential=$(unit_value "$service" LoadCredential | cut -d: -f1)
unit_value "$service" ExecStart | grep -q -- "--config %d/$credential\( \|$\)" ||
  fail "the system service does not read its credential '$credential' as its configuration"
# Each service works in the folder it makes.
[[ $(unit_value "$service" WorkingDirectory) == "/var/lib/$(unit_value "$service" StateDirectory)" ]] ||
  fail "the system service does not work in its StateDirectory"
service=$units/user/orbpush@.service
working=$(unit_value "$service" WorkingDirectory)
unit_value "$service" ExecStartPre | grep -q -- " ${working#-}\$" ||
  fail "the user service does not make its working folder ${working#-}"

manual=$root/usr/share/man/man1/orbpush.1.gz
gzip -dc "$manual" 2>/dev/null | grep -q '^\.TH ORBPUSH 1' || fail "the manual page is not a compressed orbpush(1)"

# The sample configuration, as shipped, run the way the units run it: the log
# and the list land in the working folder.
sample=$root/usr/share/doc/orbpush/orbPush.ini.sample
mkdir -p "$tmp/run/work" "$tmp/run/tree"
echo page >"$tmp/run/tree/index.html"
# Only the servers change: an FTP port on this machine that nobody listens
# on, and no mail.
sed -e "/^\[local\]/,/^\[/ s#^path=.*#path=$tmp/run/tree#" \
  -e '/^\[ftp_host\]/,/^\[/ { s#^hostname=.*#hostname=127.0.0.1#; s#^port=.*#port=1#; s#^retries=.*#retries=0# }' \
  -e '/^\[mail\]/,/^\[/ s#^host=.*#host=#' "$sample" >"$tmp/run/site.ini"
chmod 600 "$tmp/run/site.ini"
(cd "$tmp/run/work" && timeout 60 "$root/usr/bin/orbpush" --console --quiet --config ../site.ini >../out.txt 2>&1)
log_name=$(sed -n '/^\[local\]/,/^\[/ s/^log=//p' "$sample")
list_name=$(sed -n '/^\[local\]/,/^\[/ s/^dir=//p' "$sample")
if [[ -n $log_name && -n $list_name && -s $tmp/run/work/$log_name && -e $tmp/run/work/$list_name ]]; then
  pass "the sample's log ($log_name) and list ($list_name) land in the working folder"
else
  fail "the sample's log '$log_name' and list '$list_name' are not in the working folder:"
  ls -la "$tmp/run/work"
  cat "$tmp/run/out.txt"
fi

# The sample again over SFTP, the way the unit runs it with the key and the
# known-hosts file handed in as credentials (a folder standing for %d),
# against the test sshd (scripts/ssh-server), where it can run here.
ssh_server=$(cd "$(dirname "$0")/../../scripts" && pwd)/ssh-server
if why=$("$ssh_server" check 2>&1); then
  sftp=$tmp/sftp
  mkdir -p "$sftp/state" "$sftp/root" "$sftp/credentials" "$sftp/work"
  # The server's user must reach its folder.
  chmod 755 "$tmp" "$sftp"
  ssh-keygen -q -t ed25519 -N '' -f "$sftp/state/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$sftp/credentials/site.key"
  cp "$sftp/credentials/site.key.pub" "$sftp/state/authorized_keys"
  ssh_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$ssh_server" serve "$sftp/state" "$sftp/root" site "" "$ssh_port" >"$sftp/sshd.out" 2>&1 &
  sshd_pid=$!
  for ((i = 0; i < 100; i++)); do (exec 3<>"/dev/tcp/127.0.0.1/$ssh_port") 2>/dev/null && break; sleep 0.05; done
  echo "[127.0.0.1]:$ssh_port $(cut -d' ' -f1,2 "$sftp/state/host_key.pub")" >"$sftp/credentials/site.known_hosts"
  sed -e "/^\[local\]/,/^\[/ s#^path=.*#path=$tmp/run/tree#" \
    -e "/^\[ftp_host\]/,/^\[/ { s#^;protocol=sftp#protocol=sftp#; s#^;identity_file=.*#identity_file=$sftp/credentials/site.key#;
         s#^;known_hosts=.*#known_hosts=$sftp/credentials/site.known_hosts#; s#^hostname=.*#hostname=127.0.0.1#;
         s#^port=.*#port=$ssh_port#; s#^username=.*#username=site#; s#^path=.*#path=$sftp/root/www#;
         s#^retries=.*#retries=0# }" \
    -e '/^\[mail\]/,/^\[/ s#^host=.*#host=#' "$sample" >"$sftp/site.ini"
  chmod 600 "$sftp/site.ini"
  (cd "$sftp/work" && timeout 60 "$root/usr/bin/orbpush" --console --quiet --config ../site.ini >../out.txt 2>&1) || true
  sessions=$(pgrep -P "$sshd_pid" 2>/dev/null || true)
  kill "$sshd_pid" $sessions 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
  if [[ $(cat "$sftp/root/www/index.html" 2>/dev/null) == page ]]; then
    pass "the sample with protocol=sftp, its key and known-hosts file as credentials, mirrors over SSH"
  else
    fail "the sample with protocol=sftp did not mirror:"
    cat "$sftp/out.txt" "$sftp/work/"*.log 2>/dev/null
  fi
else
  echo "skipped: the sample over SFTP ($why)"
fi

# --- systemd's own check of the units ---------------------------------------

if command -v systemd-analyze >/dev/null; then
  # Copies that run the extracted program, so that systemd checks it is
  # there; the manual page is looked up in the extracted tree.
  mkdir -p "$tmp/verify/system" "$tmp/verify/user" "$tmp/runtime"
  for kind in system user; do
    for unit in "$units/$kind"/*; do
      sed "s#^ExecStart=/usr/bin/orbpush #ExecStart=$root/usr/bin/orbpush #" "$unit" >"$tmp/verify/$kind/${unit##*/}"
    done
  done
  man_check=(--man=yes)
  if ! command -v man >/dev/null; then
    echo "note: man is not installed; systemd-analyze does not look for the manual page"
    man_check=(--man=no)
  fi
  for kind in system user; do
    scope=()
    [[ $kind == user ]] && scope=(--user)
    said=$(XDG_RUNTIME_DIR=$tmp/runtime MANPATH=$root/usr/share/man \
      systemd-analyze "${scope[@]}" verify "${man_check[@]}" "$tmp/verify/$kind"/orbpush@.{service,timer} 2>&1)
    status=$?
    # Warnings (an unknown key, a value that does not read) leave the status 0.
    if [[ $status -eq 0 && -z $said ]]; then
      pass "systemd-analyze verify: the $kind units"
    else
      fail "systemd-analyze verify of the $kind units (status $status):"$'\n'"$said"
    fi
  done
else
  echo "note: systemd-analyze is not installed; the units are not checked by systemd"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
