#!/usr/bin/env bash
# clang-format (check only), clang-tidy (.clang-tidy) and cppcheck over the
# project's own sources. Usage: scripts/static-checks.sh BUILD_DIR
# BUILD_DIR holds compile_commands.json from a configure with tests and bench.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/static-checks.sh BUILD_DIR}
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
mapfile -t units < <(git ls-files '*.cpp')
status=0

echo "static-checks: clang-format"
clang-format --dry-run -Werror "${sources[@]}" || status=1

echo "static-checks: clang-tidy"
printf '%s\n' "${units[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null >"$build/clang-tidy.log" || status=1
if grep -q 'error:\|warning:' "$build/clang-tidy.log"; then
  cat "$build/clang-tidy.log"
  status=1
fi

echo "static-checks: cppcheck"
cppcheck --quiet --error-exitcode=1 --std=c++17 --language=c++ --library=googletest \
  --enable=warning,performance,portability --inline-suppr \
  --suppress=missingIncludeSystem -I src -I tools/common -I tools/frame-server -I tests \
  src tools tests bench || status=1

[ $status -eq 0 ] && echo "static-checks: clean"
exit $status
