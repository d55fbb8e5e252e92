#!/usr/bin/env bash
# Uploads a model file of any size to a brindlecast server in blocks: the
# first PUT announces the block count, each PUT carries one block of at most
# the server's block size (1048576 bytes), and the last block's reply says
# whether the server loaded the model.
#   scripts/upload_model.sh <model file> [server, default 127.0.0.1:8080] [block size]
# Prints the last reply and exits 0 when it is {"reply": "success"}; prints
# the first other reply (or curl's error) and exits 1 otherwise.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  echo "usage: $0 <model file> [server, default 127.0.0.1:8080] [block size, default 1048576]" >&2
  exit 2
fi
file=$1
server=${2:-127.0.0.1:8080}
block_size=${3:-1048576}
[ -f "$file" ] || { echo "upload_model: no file $file" >&2; exit 1; }
case "$block_size" in
  ''|*[!0-9]*|0) echo "upload_model: block size must be a positive number of bytes" >&2; exit 2 ;;
esac
size=$(stat -c %s "$file")
[ "$size" -gt 0 ] || { echo "upload_model: $file is empty" >&2; exit 1; }
count=$(( (size + block_size - 1) / block_size ))

reply=$(mktemp)
trap 'rm -f "$reply"' EXIT
for (( i = 0; i < count; i++ )); do
  fields=()
  [ "$i" -eq 0 ] && fields=(-F "block_count=$count")
  # One block on curl's standard input, as the part "block_content".
  status=$(dd if="$file" bs="$block_size" skip="$i" count=1 status=none |
    curl -sS -o "$reply" -w '%{http_code}' -H 'Expect:' -X PUT "${fields[@]}" \
      -F "block_content=@-;filename=$(basename "$file")" "$server/v1/model") || {
    echo "upload_model: block $((i + 1)) of $count: the request failed" >&2
    exit 1
  }
  if [ $((i + 1)) -lt "$count" ]; then
    expected="{\"block\": $((i + 1)), \"block_count\": $count}"
  else
    expected='{"reply": "success"}'
  fi
  if [ "$status" != 200 ] || [ "$(cat "$reply")" != "$expected" ]; then
    echo "upload_model: block $((i + 1)) of $count: HTTP $status: $(cat "$reply")" >&2
    exit 1
  fi
done
echo "$(cat "$reply")"
