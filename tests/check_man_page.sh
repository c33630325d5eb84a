#!/usr/bin/env bash
# frame-server(1) lists every option that frame-server --help lists, and no other.
#   check_man_page.sh FRAME_SERVER MAN_PAGE_SOURCE
set -euo pipefail
server=$1 page=$2
options() { grep -o -- '--[a-z][a-z-]*' | sort -u; }
from_help=$("$server" --help | options)
from_page=$(sed 's/\\-/-/g' "$page" | options)
missing=$(comm -23 <(echo "$from_help") <(echo "$from_page"))
extra=$(comm -13 <(echo "$from_help") <(echo "$from_page"))
[ -z "$missing" ] || echo "FAIL: --help lists, the man page does not: $missing"
[ -z "$extra" ] || echo "FAIL: the man page lists, --help does not: $extra"
[ -z "$missing$extra" ] && echo "man page: all $(echo "$from_help" | wc -l) options of --help"
[ -z "$missing$extra" ]
