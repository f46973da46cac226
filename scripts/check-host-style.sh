#!/usr/bin/env bash
# The host's style checks, as the page has its own:
#   format  clang-format (.clang-format) over every C++ file in the repository
#   tidy    clang-tidy (.clang-tidy, warnings are errors) over src/, from the build's compile
#           database; a run that passed is remembered in the build folder until src/ changes
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}

cxx_files() { git ls-files -co --exclude-standard -- "$@" | grep -E '\.(cpp|h)$'; }

case ${1:-} in
format)
  cxx_files src tests bench tools | xargs -r clang-format --dry-run -Werror
  ;;
tidy)
  [[ -f $BUILD/compile_commands.json ]] || {
    echo "no $BUILD/compile_commands.json: configure the host first (make host)" >&2
    exit 1
  }
  stamp=$BUILD/clang-tidy.pass
  digest=$(
    {
      clang-tidy --version
      cat .clang-tidy "$BUILD/compile_commands.json"
      cxx_files src | sort | xargs cat
    } | sha256sum | cut -d' ' -f1
  )
  if [[ -f $stamp && $(<"$stamp") == "$digest" ]]; then
    echo "src/ unchanged since the last clean clang-tidy run"
    exit 0
  fi
  rm -f "$stamp"
  # Each unit's findings print together, and only when it has any.
  cxx_files src | grep '\.cpp$' | xargs -r -P "$(nproc)" -n 1 sh -c '
    out=$(clang-tidy -p "$0" --quiet "$1" 2>&1) && exit 0
    printf "%s\n" "$out" | grep -v " warnings\? generated\.$" >&2
    exit 1' "$BUILD"
  echo "$digest" >"$stamp"
  ;;
*)
  echo "usage: $0 format|tidy" >&2
  exit 2
  ;;
esac
