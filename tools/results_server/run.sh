#!/bin/sh
# Starts the reference results server on PHP's built-in web server.
#   run.sh ADDRESS:PORT STORE_DIR
# PORT 0 picks a free port. Prints the port in use on its first line, then
# serves in the foreground until it is ended.
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 ADDRESS:PORT STORE_DIR" >&2
  exit 2
fi
address=${1%:*}
port=${1##*:}
store=$2
here=$(cd "$(dirname "$0")" && pwd)

if [ ! -d "$store" ]; then
  echo "$0: no such directory: $store" >&2
  exit 2
fi
if [ "$port" = 0 ]; then
  port=$(php -r '$s = stream_socket_server("tcp://" . $argv[1] . ":0");
                 $name = stream_socket_get_name($s, false);
                 echo substr($name, strrpos($name, ":") + 1);' "$address")
fi

echo "$port"
RESULTS_STORE_DIR=$(cd "$store" && pwd)
export RESULTS_STORE_DIR
# Uploads are small; the limits only need to be above a long test's log.
exec php -d upload_max_filesize=16M -d post_max_size=16M -d file_uploads=1 \
  -S "$address:$port" "$here/router.php"
