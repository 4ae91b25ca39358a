<?php
// Fills a results store with COUNT tests for the list page's benchmark,
// through the service's own store code: ten-second reports from many
// addresses, arrivals spread over the last DAYS days (default 100).
//   php bench/results_fill.php DATA_DIR COUNT [DAYS]
declare(strict_types=1);

require __DIR__ . '/../results_server/lib/service.php';

use Results\Database;
use Results\Settings;
use Results\Store;

[, $dir, $count, $days] = $argv + [null, null, null, '100'];
if ($dir === null || !is_dir($dir) || !ctype_digit((string)$count) || !ctype_digit((string)$days) || $days === '0') {
    fwrite(STDERR, "usage: php results_fill.php DATA_DIR COUNT [DAYS]\n");
    exit(2);
}
$pdo = Database::open(Settings::load($dir));
// Only the fill goes without waiting for the disk; the service does not.
$pdo->exec(Database::isSqlite($pdo) ? 'PRAGMA synchronous = OFF' : 'SET synchronous_commit = off');
mt_srand(42);
$now = time();
for ($n = 0; $n < (int)$count; ++$n) {
    $rate = mt_rand(50, 1000) / 10;
    $lines = ['[  1] local 203.0.113.2 port 5001 connected with 198.51.100.1 port ' . (10000 + $n % 50000)];
    for ($s = 0; $s < 10; ++$s) {
        $lost = mt_rand(0, 20) === 0 ? mt_rand(1, 500) : 0;
        $lines[] = sprintf('[  1] %d.0000-%d.0000 sec  %.2f MBytes  %.1f Mbits/sec   0.0%02d ms %d/%d (0%%)',
            $s, $s + 1, $rate / 8 * 1e6 / 1048576, $rate, mt_rand(1, 99), $lost, (int)($rate * 85));
    }
    $lines[] = sprintf('[  1] 0.0000-10.0011 sec  %.1f MBytes  %.1f Mbits/sec   0.012 ms 0/%d (0%%)',
        $rate * 10 / 8 * 1e6 / 1048576, $rate, (int)($rate * 850));
    $arrival = $now - mt_rand(0, (int)$days * 86400 - 1);
    Store::add($pdo, [
        'name' => 'duvorada.log',
        'content_type' => 'multipart/form-Data; boundary=FILEUPLOAD',
        'log' => implode("\r\n", $lines) . "\r\n",
        'client_address' => sprintf('10.%d.%d.%d', mt_rand(0, 3), mt_rand(0, 255), mt_rand(1, 254)),
        'arrival' => gmdate('Y-m-d\TH:i:s', $arrival) . sprintf('.%06dZ', mt_rand(0, 999999)),
    ]);
}
echo "$count tests stored\n";
