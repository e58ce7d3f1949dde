# What scripts/setup installs and builds, and whether that work is already
# done; sourced by scripts/setup, scripts/run and scripts/test, never run.
# The functions take the repository root as their first argument and find
# dpkg-query, cmake and the compilers on PATH, so the decisions can be tried
# on a scratch folder. They never rely on `set -e`: callers test them in `if`.

kiv_packages=(
  # build
  cmake ninja-build ccache pkg-config g++ clang-14 libclang-rt-14-dev
  # libraries
  libboost1.81-dev libssl-dev libsodium-dev libargon2-dev libsqlite3-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libexpected-dev libcurl4-openssl-dev libavahi-client-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbus-1-dev libx11-dev libbrotli-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # independent peers and services the tests start
  openssl curl ca-certificates tzdata gnutls-bin sqlite3 strace python3 python3-spake2 python3-websockets python3-cryptography python3-argon2
  avahi-daemon avahi-utils dbus xvfb xauth chromium iproute2
  openbox xdotool wmctrl x11-utils imagemagick
  # the help pictures (cwebp)
  webp
)

kiv_generator=Ninja
kiv_build_type=RelWithDebInfo

# Under the repository root; written last by a set-up that finished, with
# kiv_fingerprint's lines.
kiv_stamp_file=build/kiv-setup.stamp

# The decision runs before every scripts/run and scripts/test, and each
# $(...) costs a process: the helpers below hand their result over in
# kiv_reply and remember what they looked up.
kiv_reply=
declare -gA kiv_found=() kiv_resolved=() kiv_versions=()

# The missing packages, one a line: one dpkg-query for the whole list.
kiv_missing_packages() {
  local name status p
  local -A installed=()
  while read -r name status; do
    [ "$status" = "install ok installed" ] && installed[$name]=1
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "${kiv_packages[@]}" 2>/dev/null)
  for p in "${kiv_packages[@]}"; do
    [ -n "${installed[$p]:-}" ] || printf '%s\n' "$p"
  done
  # Debian's npm conflicts with a Node.js installed another way: only when missing.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    printf '%s\n' nodejs npm
  fi
}

# Installs the packages given, as root or through sudo. When that cannot be
# done it says which packages are missing and how to install them, and fails.
kiv_install_packages() {
  local why="" runner=()
  if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null; then runner=(sudo); else why="not root and no sudo"; fi
  fi
  if [ -z "$why" ]; then
    echo "setup: installing $*" >&2
    if ! "${runner[@]}" apt-get update; then
      why="apt-get update failed"
    elif ! "${runner[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"; then
      why="apt-get install failed"
    fi
  fi
  [ -n "$why" ] || return 0
  echo "setup: cannot install the missing packages ($why): $*" >&2
  echo "setup: install them as root with: apt-get update && apt-get install --no-install-recommends $*" >&2
  echo "setup: then run the command again" >&2
  return 1
}

# True when web/node_modules is missing or older than web/package-lock.json
# (npm writes node_modules/.package-lock.json last, so a broken npm ci has none).
kiv_web_deps_stale() {
  local web=$1/web
  [ -f "$web/package-lock.json" ] || return 1
  [ ! -f "$web/node_modules/.package-lock.json" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]
}

# kiv_reply: the file a program name or path stands for, as a PATH search
# finds it (the name itself when there is none).
kiv_find_program() {
  local program=${1%% *} dir found=""
  if [ -n "${kiv_found[$program]+x}" ]; then kiv_reply=${kiv_found[$program]}; return 0; fi
  if [[ $program == */* ]]; then
    found=$program
  elif [ -n "$program" ]; then
    local IFS=:
    for dir in $PATH; do
      if [ -f "${dir:-.}/$program" ] && [ -x "${dir:-.}/$program" ]; then found=${dir:-.}/$program; break; fi
    done
  fi
  kiv_reply=${found:-$program}
  kiv_found[$program]=$kiv_reply
}

# kiv_reply: that file with links resolved (c++ is a link to the real
# compiler through /etc/alternatives).
kiv_resolve_program() {
  kiv_find_program "$1"
  local found=$kiv_reply
  if [ -z "${kiv_resolved[$found]+x}" ]; then
    kiv_resolved[$found]=$found
    if [ -e "$found" ]; then kiv_resolved[$found]=$(realpath -- "$found" 2>/dev/null) || kiv_resolved[$found]=$found; fi
  fi
  kiv_reply=${kiv_resolved[$found]}
}

# kiv_reply: the first line of `program --version`.
kiv_program_version() {
  local text
  if [ -z "${kiv_versions[$1]+x}" ]; then
    text=$("$1" --version 2>/dev/null) || text=""
    kiv_versions[$1]=${text%%$'\n'*}
  fi
  kiv_reply=${kiv_versions[$1]}
}

# kiv_reply: the modules a fresh configure builds (KIV_MODULES's default).
kiv_default_modules() {
  local line pattern='^set\(KIV_MODULES "([^"]*)"'
  kiv_reply=
  [ -f "$1/CMakeLists.txt" ] || return 0
  while IFS= read -r line; do
    if [[ $line =~ $pattern ]]; then kiv_reply=${BASH_REMATCH[1]}; return 0; fi
  done <"$1/CMakeLists.txt"
}

# kiv_reply: what a set-up makes its build folder with, one item a line: the
# source folder, the generator, the configuration and the compilers a fresh
# configure picks ($CXX and $CC, else c++ and cc), with their versions.
kiv_fingerprint() {
  local root=$1 modules cxx cc cxx_version
  kiv_default_modules "$root"; modules=$kiv_reply
  kiv_resolve_program "${CXX:-c++}"; cxx=$kiv_reply
  kiv_resolve_program "${CC:-cc}"; cc=$kiv_reply
  kiv_program_version "$cxx"; cxx_version=$kiv_reply
  kiv_program_version "$cc"
  kiv_reply="source: $root
generator: $kiv_generator
build type: $kiv_build_type
modules: $modules
C++ compiler: $cxx, $cxx_version
C compiler: $cc, $kiv_reply"
}

# Reads the entries of build/CMakeCache.txt that decide what a build is into
# the associative array kiv_cache (one pass: the file is large).
kiv_read_cache() {
  local key value
  kiv_cache=()
  while IFS= read -r key; do
    value=${key#*=}
    kiv_cache[${key%%=*}]=$value
  done < <(sed -n 's/^\(CMAKE_HOME_DIRECTORY\|CMAKE_GENERATOR\|CMAKE_BUILD_TYPE\|KIV_FUZZ\|KIV_MODULES\|CMAKE_CXX_COMPILER\|CMAKE_C_COMPILER\):[A-Z]*=/\1=/p' \
    "$1/build/CMakeCache.txt" 2>/dev/null)
}

# Prints "foreign: <why>" for a build folder that must be deleted and made
# again (other sources, generator or compiler: CMake cannot switch those in
# place, and objects and precompiled headers of another compiler are of no
# use), or "misconfigured: <why>" for one that a configure with this set-up's
# values puts right, and succeeds; fails when build/ is what it would make.
kiv_build_mismatch() {
  local root=$1 value wanted line old
  local -A kiv_cache
  kiv_read_cache "$root"
  value=${kiv_cache[CMAKE_HOME_DIRECTORY]:-}
  if [ -z "$value" ] || { [ "$value" != "$root" ] && [ "$(realpath -m -- "$value")" != "$root" ]; }; then
    echo "foreign: was made for the sources in ${value:-an unknown folder}"; return 0
  fi
  value=${kiv_cache[CMAKE_GENERATOR]:-}
  if [ "$value" != "$kiv_generator" ]; then
    echo "foreign: was made for the generator ${value:-(none)}, not $kiv_generator"; return 0
  fi
  for line in "CMAKE_CXX_COMPILER ${CXX:-c++}" "CMAKE_C_COMPILER ${CC:-cc}"; do
    value=${kiv_cache[${line%% *}]:-}
    kiv_find_program "${line#* }"; wanted=$kiv_reply
    [ "$value" = "$wanted" ] && continue
    kiv_resolve_program "$value"; value=$kiv_reply
    kiv_resolve_program "$wanted"; wanted=$kiv_reply
    if [ "$value" != "$wanted" ]; then
      echo "foreign: was made with the compiler ${value:-(none)}, not $wanted"; return 0
    fi
  done
  # A finished set-up also recorded the compilers' versions: an upgraded
  # compiler behind the same path is another compiler too.
  if [ -f "$root/$kiv_stamp_file" ]; then
    kiv_fingerprint "$root"
    wanted=$'\n'$kiv_reply$'\n'
    while IFS= read -r old; do
      [[ $old == *"compiler: "* ]] || continue
      [[ $wanted == *$'\n'"$old"$'\n'* ]] && continue
      line=${wanted#*$'\n'"${old%%:*}: "}
      [ "$line" != "$wanted" ] && line="${old%%:*}: ${line%%$'\n'*}" || line=nothing
      echo "foreign: was set up with \"$old\", now \"$line\""
      return 0
    done <"$root/$kiv_stamp_file"
  fi
  value=${kiv_cache[CMAKE_BUILD_TYPE]:-}
  if [ "${value:-$kiv_build_type}" != "$kiv_build_type" ]; then
    echo "misconfigured: is a $value build, not $kiv_build_type"; return 0
  fi
  value=${kiv_cache[KIV_FUZZ]:-}
  case ${value^^} in ON | YES | TRUE | Y | 1)
    echo "misconfigured: is a fuzzing build"; return 0 ;;
  esac
  kiv_default_modules "$root"; wanted=$kiv_reply
  value=${kiv_cache[KIV_MODULES]:-}
  if [ -n "$wanted" ] && [ "$value" != "$wanted" ]; then
    echo "misconfigured: builds the modules $value, not $wanted"; return 0
  fi
  return 1
}

# The configure command's arguments: every value the checks above look at.
kiv_configure_arguments() {
  kiv_default_modules "$1"
  printf '%s\n' -S "$1" -B "$1/build" -G "$kiv_generator" -DCMAKE_BUILD_TYPE="$kiv_build_type" -DKIV_FUZZ=OFF
  [ -z "$kiv_reply" ] || printf '%s\n' "-DKIV_MODULES=$kiv_reply"
}

# missing | foreign: <why> | misconfigured: <why> | unfinished | ready
kiv_build_state() {
  local root=$1
  if [ ! -f "$root/build/CMakeCache.txt" ]; then echo missing; return 0; fi
  kiv_build_mismatch "$root" && return 0
  if [ ! -f "$root/build/build.ninja" ] || [ ! -f "$root/$kiv_stamp_file" ]; then
    echo unfinished; return 0
  fi
  echo ready
}

# Prints why scripts/setup has work to do and succeeds; fails when all of
# it is done (a build older than the sources is left to the build step).
kiv_setup_reason() {
  local root=$1 state
  local -a missing
  mapfile -t missing < <(kiv_missing_packages)
  if [ ${#missing[@]} -gt 0 ]; then echo "missing packages: ${missing[*]}"; return 0; fi
  if kiv_web_deps_stale "$root"; then
    echo "web/node_modules is missing or older than web/package-lock.json"; return 0
  fi
  state=$(kiv_build_state "$root")
  case $state in
    ready) return 1 ;;
    missing) echo "no build folder" ;;
    unfinished) echo "the last set-up did not finish" ;;
    *) echo "build/ ${state#*: }" ;;
  esac
  return 0
}
