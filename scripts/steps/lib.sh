# shellcheck shell=bash
# The helpers that the entry points in scripts/ and the steps in this folder
# share; sourced, never run. Sets `root` (the checkout), `steps` (this
# folder) and `jobs` (the parallel jobs of every build: KESTREL_JOBS, or one
# per processor).

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
steps=$root/scripts/steps
jobs=${KESTREL_JOBS:-$(nproc)}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Installs those of the named Debian packages that are not installed yet.
install_missing() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing ${missing[*]}" >&2
  as_root apt-get update >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${missing[@]}" >&2
}

# The version in CMakeLists.txt's project(kestrel_proxy VERSION ...).
project_version() {
  local version
  version=$(sed -n 's/^project(kestrel_proxy VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  [ -n "$version" ] || { echo "no project VERSION in $root/CMakeLists.txt" >&2; return 1; }
  echo "$version"
}

# The Debian archives this machine's apt uses for its own release, as lines
# "URI SUITE": the release itself first, then its -updates and -security
# suites where apt has them. Every download of the project goes through these.
debian_archives() {
  local suite
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  # apt lists only the sources whose indexes it has fetched.
  if [ -z "$(apt-get indextargets 'Identifier: Packages')" ]; then
    as_root apt-get update >&2
  fi
  apt-get indextargets --format '$(SITE) $(RELEASE)' 'Identifier: Packages' |
    awk -v s="$suite" '$2 == s || $2 == s "-updates" || $2 == s "-security"' |
    sort -u -k2,2
}
# The URI of this machine's main Debian archive (that of its own release).
debian_archive() {
  local uri
  uri=$(debian_archives | awk 'NR == 1 && $2 !~ /-/ { print $1 }')
  [ -n "$uri" ] || { echo "no Debian archive for this machine's release in its apt sources" >&2; return 1; }
  echo "$uri"
}

# Whether this machine's kernel runs 32-bit x86 programs itself: decided once
# per command and passed to the steps in KESTREL_HOST_RUNS_I386 ("yes" or
# "no"; set it to "no" to take the way of a host without them), with the
# reason in KESTREL_HOST_RUNS_I386_WHY. The probe is the smallest 32-bit x86
# ELF program, _exit(42) through int 0x80 (84 bytes, needing no compiler or
# library). QEMU's user-mode emulator, once registered for such programs
# (scripts/steps/setup.sh linux-i686 does that where the kernel cannot run
# them), would run the probe too: its registration stands for "no".
host_runs_i386() {
  if [ -z "${KESTREL_HOST_RUNS_I386:-}" ]; then
    if grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-i386 2>/dev/null; then
      KESTREL_HOST_RUNS_I386=no
      KESTREL_HOST_RUNS_I386_WHY="32-bit x86 programs run here through QEMU's user-mode emulator"
    elif kernel_runs_i386; then
      KESTREL_HOST_RUNS_I386=yes
      KESTREL_HOST_RUNS_I386_WHY="this kernel runs 32-bit x86 programs"
    else
      KESTREL_HOST_RUNS_I386=no
      KESTREL_HOST_RUNS_I386_WHY="this kernel cannot run 32-bit x86 programs"
    fi
  elif [ -z "${KESTREL_HOST_RUNS_I386_WHY:-}" ]; then
    KESTREL_HOST_RUNS_I386_WHY="KESTREL_HOST_RUNS_I386=$KESTREL_HOST_RUNS_I386 was given"
  fi
  export KESTREL_HOST_RUNS_I386 KESTREL_HOST_RUNS_I386_WHY
  [ "$KESTREL_HOST_RUNS_I386" = yes ]
}
# Whether the probe runs (natively, or through an emulator registered for it).
kernel_runs_i386() {
  local probe rc=0
  probe=$(mktemp)
  printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00\xb3\x2a\xb0\x01\xcd\x80\x00\x00\x00\x00\x00\x00' >"$probe"
  chmod +x "$probe"
  "$probe" 2>/dev/null || rc=$?
  rm -f "$probe"
  [ "$rc" -eq 42 ]
}

# Runs scripts/steps/setup.sh for those of the TARGETs that this command has
# not set up yet (KESTREL_SETUP_DONE lists the ones done), so that each is
# set up once however many steps need it. A Windows target leaves the prefix
# of its cross-built dependencies in KESTREL_WINDOWS_DEPS_386 or _X64.
setup() {
  local t todo=()
  for t in "$@"; do
    case " ${KESTREL_SETUP_DONE:-} " in *" $t "*) ;; *) todo+=("$t") ;; esac
  done
  [ ${#todo[@]} -gt 0 ] || return 0
  local out prefixes i=0
  out=$(bash "$steps/setup.sh" "${todo[@]}")
  mapfile -t prefixes <<<"$out"
  for t in "${todo[@]}"; do
    case "$t" in
      windows-386) export KESTREL_WINDOWS_DEPS_386="${prefixes[i++]}" ;;
      windows-x64) export KESTREL_WINDOWS_DEPS_X64="${prefixes[i++]}" ;;
    esac
  done
  export KESTREL_SETUP_DONE="${KESTREL_SETUP_DONE:-} ${todo[*]}"
}

# Runs one stage of a command: prints its name, runs it and prints how long
# it took; the durations are listed again by stage_summary. A stage that
# fails ends the command (set -e), which then names the stage (a trap on
# EXIT: the commands that run stages set none of their own).
stage_times=()
stage_name=
stage() {
  stage_name=$1 stage_start=$SECONDS
  shift
  trap '[ -z "$stage_name" ] || echo "== $stage_name: FAILED after $((SECONDS - stage_start)) s" >&2' EXIT
  echo "== $stage_name (at $SECONDS s)"
  "$@"
  local took=$((SECONDS - stage_start))
  stage_times+=("$(printf '%5d s  %s' "$took" "$stage_name")")
  echo "== $stage_name: done in $took s ($((took / 60)) min $((took % 60)) s)"
  stage_name=
}
stage_summary() {
  echo "== stage durations"
  printf '%s\n' "${stage_times[@]}"
  echo "== all stages done in $SECONDS s ($((SECONDS / 60)) min $((SECONDS % 60)) s)"
}

# The machine a Windows executable is built for, from its PE header: 386 or
# amd64 (anything else is an error).
pe_machine() {
  local pe machine
  pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  machine=$(od -An -tx2 -j$((pe + 4)) -N2 "$1" | tr -d ' ')
  case "$machine" in
    014c) echo 386 ;;
    8664) echo amd64 ;;
    *) echo "$1 is not an x86 Windows executable (machine '$machine')" >&2; return 1 ;;
  esac
}

# Checks that a release zip (scripts/steps/windows-zip.sh) holds exactly the
# files it should, under the folder named as the zip.
check_windows_zip() {
  local zip=$1 name listing expected
  name=$(basename "$zip" .zip)
  listing=$(unzip -Z1 "$zip")
  expected=$(printf "$name/%s\n" LICENSE.txt README.txt kestrel-proxy.exe licenses/GCC-runtime.txt \
    licenses/MinGW-w64-runtime.txt licenses/OpenSSL.txt licenses/c-ares.txt licenses/lwIP.txt \
    licenses/zlib.txt)
  if [ "$listing" != "$expected" ]; then
    diff <(echo "$expected") <(echo "$listing") >&2 || true
    echo "$zip: unexpected entries (above: - expected, + found)" >&2
    return 1
  fi
}

# The native build in build/ as far as the end-to-end tests need it (their
# driver, the simulator and the proxy): configured when it is not there yet,
# else as it was (so that the test command's own configuration stays), and
# brought up to date.
native_e2e_build() {
  setup native
  [ -f "$root/build/CMakeCache.txt" ] ||
    cmake -S "$root" -B "$root/build" -G Ninja -DKESTREL_WERROR="${KESTREL_WERROR:-OFF}" >/dev/null
  cmake --build "$root/build" -j"$jobs" --target e2e_tests
}
