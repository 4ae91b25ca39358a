#!/bin/sh
# Starts the results service locally: nginx in front of PHP-FPM, SQLite in
# DATA_DIR unless DATA_DIR/results.ini names another database.
#   run.sh ADDRESS:PORT DATA_DIR
# PORT 0 picks a free port. Prints the port in use on its first line and
# "serving http://ADDRESS:PORT/" once it answers; serves in the foreground
# until it gets TERM or INT, then ends nginx and PHP-FPM and removes its
# run-time files. Where nginx or PHP-FPM is missing, PHP's built-in server
# serves the same paths instead (for development only).
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 ADDRESS:PORT DATA_DIR" >&2
  exit 2
fi
address=${1%:*}
port=${1##*:}
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$2" ]; then
  echo "$0: no such directory: $2" >&2
  exit 2
fi
data=$(cd "$2" && pwd)
case $port in
  '' | *[!0-9]*) echo "$0: bad port: $port" >&2; exit 2 ;;
esac
case $address in
  *:*) listen="[$address]" ;;  # IPv6
  *) listen=$address ;;
esac

# RESULTS_NGINX and RESULTS_PHP_FPM name other programs (a test uses them
# to try the fallback).
fpm=${RESULTS_PHP_FPM:-$(command -v php-fpm8.2 || command -v php-fpm || echo /usr/sbin/php-fpm8.2)}
nginx=${RESULTS_NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}

if [ "$port" = 0 ]; then
  port=$(php -r '$s = stream_socket_server("tcp://" . $argv[1] . ":0");
                 $name = stream_socket_get_name($s, false);
                 echo substr($name, strrpos($name, ":") + 1);' "$listen")
fi
echo "$port"

# Waits (at most 15 s) until the port accepts connections.
wait_until_serving() {
  php -r '
    for ($i = 0; $i < 150; ++$i) {
      $c = @stream_socket_client("tcp://" . $argv[1], $errno, $error, 0.2);
      if ($c) { exit(0); }
      usleep(100000);
    }
    exit(1);' "$listen:$port"
}

if [ ! -x "$fpm" ] || [ ! -x "$nginx" ]; then
  echo "nginx or PHP-FPM is missing: PHP's built-in server serves instead (not for production)" >&2
  RESULTS_DATA_DIR=$data
  export RESULTS_DATA_DIR
  php -d upload_max_filesize=1M -d post_max_size=2M -d max_file_uploads=1 -d variables_order=EGPCS \
    -S "$listen:$port" "$here/public/index.php" >&2 &
  server=$!
  trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true; exit 0' TERM INT HUP
  if wait_until_serving; then echo "serving http://$listen:$port/"; fi
  wait $server
  exit $?
fi

runtime=$(mktemp -d "${TMPDIR:-/tmp}/results-service.XXXXXX")
uploads=''
fpm_pid='' nginx_pid='' sleeper=''
stop() {
  # nginx first, so no request reaches PHP-FPM as it goes.
  for pid in $sleeper $nginx_pid $fpm_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  sleeper='' nginx_pid='' fpm_pid=''
  rm -rf "$runtime" ${uploads:+"$uploads"}
}
trap 'stop; exit 0' TERM INT HUP
trap 'stop' EXIT
# PHP receives uploads in memory where there is a tmpfs for it: a file
# made and removed on disk for each one costs more than the rest of its
# reception.
uploads=$(mktemp -d /dev/shm/results-uploads.XXXXXX 2>/dev/null) || uploads=$runtime/uploads
mkdir -p "$uploads"

pool_user=''
fpm_flags=''
nginx_user=''
if [ "$(id -u)" = 0 ]; then
  # As root, nginx's workers run as nobody and reach PHP-FPM's socket as
  # its owner; PHP runs as root, like everything else the caller runs here
  # (a deployment runs it as www-data: deploy/).
  pool_user='listen.owner = nobody
listen.group = nogroup'
  fpm_flags=-R
  nginx_user='user nobody nogroup;'
  chmod 0711 "$runtime"
fi

cp /etc/nginx/fastcgi_params "$runtime/fastcgi_params"
fill() {
  sed -e "s#@RUNTIME@#$runtime#g" -e "s#@LISTEN@#$listen:$port#g" -e "s#@PUBLIC@#$here/public#g" \
      -e "s#@DATA@#$data#g" -e "s#@HERE@#$here#g" -e "s#@UPLOADS@#$uploads#g" "$1"
}
fill "$here/php-fpm.conf.in" | awk -v user="$pool_user" '{ if ($0 == "@POOL_USER@") print user; else print }' \
  >"$runtime/php-fpm.conf"
{ [ -n "$nginx_user" ] && echo "$nginx_user"; fill "$here/nginx.conf.in"; } >"$runtime/nginx.conf"

"$fpm" $fpm_flags -F -O -y "$runtime/php-fpm.conf" &
fpm_pid=$!
for _ in $(seq 100); do
  [ -S "$runtime/php-fpm.sock" ] && break
  kill -0 "$fpm_pid" 2>/dev/null || { echo "$0: PHP-FPM did not start" >&2; exit 1; }
  sleep 0.1
done
"$nginx" -e stderr -p "$runtime" -c "$runtime/nginx.conf" &
nginx_pid=$!
# nginx writes its pid file once its port is bound: only then can an
# answer on the port be nginx's and not another program's.
for _ in $(seq 150); do
  [ -s "$runtime/nginx.pid" ] && break
  kill -0 "$nginx_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$runtime/nginx.pid" ] || ! wait_until_serving; then
  echo "$0: nginx did not start on $listen:$port" >&2
  exit 1
fi
echo "serving http://$listen:$port/"

# Serves until a signal comes or one of the two ends by itself.
while kill -0 "$nginx_pid" 2>/dev/null && kill -0 "$fpm_pid" 2>/dev/null; do
  sleep 1 &
  sleeper=$!
  wait $sleeper || true
  sleeper=''
done
echo "$0: nginx or PHP-FPM ended" >&2
exit 1
