#!/usr/bin/env bash
# The one set-up of every CI stage, sourced by each with its stages' names
# (build, windows, web, packages, reproduce, fuzz, tidy, man, format,
# includes): installs the Debian packages they need where they are missing,
# keeps the tools' files in the clone and makes compiler warnings errors in
# every build they configure. Sourced from the top of the clone.
#
# Usage: source .ci/deps.sh STAGE...

# A function, so that a stage that sources this file gets none of its names.
ci_deps() {
  local need=() stage
  # want PACKAGE CHECK...: the package, unless the check finds it there.
  want() {
    local package=$1
    shift
    "$@" >/dev/null 2>&1 || need+=("$package")
  }
  for stage in "$@"; do
    case $stage in
    build | windows | web | packages | reproduce | tidy)
      want cmake command -v cmake
      want g++ command -v g++
      want make command -v make
      ;;&
    build | windows | web | tidy)
      # The tests' builds, and clang-tidy's reading of the unit tests.
      want libgtest-dev test -f /usr/include/gtest/gtest.h
      ;;&
    build)
      # The tests that keep a file's ACL and watch the folder flush need
      # these; without them they skip. The power-cut test is Python.
      want acl command -v setfacl
      want strace command -v strace
      want python3 command -v python3
      ;;
    windows | reproduce)
      want g++-mingw-w64-x86-64-win32 command -v x86_64-w64-mingw32-g++
      ;;&
    windows)
      want unzip command -v unzip
      want wine64 test -x /usr/lib/wine/wine64 -o -n "$(command -v wine64)"
      # The page that the zip holds beside the program.
      want emscripten command -v emcc
      want node-acorn test -d /usr/share/nodejs/acorn
      ;;
    web | reproduce)
      want emscripten command -v emcc
      want node-acorn test -d /usr/share/nodejs/acorn
      ;;&
    web)
      want chromium command -v chromium
      want chromium-driver command -v chromedriver
      want firefox-esr command -v firefox-esr
      want python3-selenium /usr/bin/python3 -c 'import selenium'
      want npm command -v npm
      ;;
    packages)
      want unzip command -v unzip
      want lintian command -v lintian
      want man-db command -v man
      ;;
    fuzz)
      want cmake command -v cmake
      want make command -v make
      want clang command -v clang++
      want libclang-rt-14-dev dpkg -s libclang-rt-14-dev
      ;;
    tidy) want clang-tidy command -v clang-tidy ;;
    man) want mandoc command -v mandoc ;;
    format) want clang-format command -v clang-format ;;
    includes) want python3 command -v python3 ;;
    reproduce) ;;
    *)
      echo "deps: no stage $stage" >&2
      return 1
      ;;
    esac
  done
  unset -f want
  if [ ${#need[@]} -gt 0 ]; then
    mapfile -t need < <(printf '%s\n' "${need[@]}" | sort -u)
    DEBIAN_FRONTEND=noninteractive apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      "${need[@]}"
  fi
}
ci_deps "$@"
unset -f ci_deps

# The tools' settings, caches and temporary files (the browsers', Wine's,
# npm's) go to the clone's build-ci folder: no stage leaves a file in the
# home folder or in /tmp.
ci_dir=$PWD/build-ci
export TMPDIR=$ci_dir/tmp XDG_CONFIG_HOME=$ci_dir/config \
  XDG_CACHE_HOME=$ci_dir/cache XDG_DATA_HOME=$ci_dir/data \
  XDG_STATE_HOME=$ci_dir/state npm_config_cache=$ci_dir/npm
mkdir -p "$TMPDIR" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" \
  "$XDG_STATE_HOME" "$npm_config_cache"
unset ci_dir

# CMake reads these when it configures a build folder afresh, which every
# stage asks for (--fresh).
case " ${CXXFLAGS-} " in *" -Werror "*) ;; *) export CXXFLAGS="${CXXFLAGS:+$CXXFLAGS }-Werror" ;; esac
case " ${CFLAGS-} " in *" -Werror "*) ;; *) export CFLAGS="${CFLAGS:+$CFLAGS }-Werror" ;; esac
