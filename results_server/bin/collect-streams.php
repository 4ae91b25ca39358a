<?php
// Collects the streams the test servers in DATA_DIR/results.ini
// (test_servers) sent since the last run, stores them and matches them
// with the uploads; for a timer, every minute. Says per server what it
// collected or why it could not reach it. Exits 1 when no server could be
// reached or the store failed. Run as root it works as the data
// directory's owner.
//   php collect-streams.php DATA_DIR
declare(strict_types=1);

require __DIR__ . '/../lib/service.php';

use Results\Database;
use Results\Privileges;
use Results\Purge;
use Results\Settings;
use Results\StreamCollector;

if (PHP_SAPI !== 'cli' || $argc !== 2 || !is_dir($argv[1])) {
    fwrite(STDERR, "usage: php collect-streams.php DATA_DIR\n");
    exit(2);
}
try {
    Privileges::becomeOwnerOf($argv[1]);
    $settings = Settings::load($argv[1]);
    $servers = $settings->testServers();
    if ($servers === []) {
        echo "no test_servers set: nothing to collect\n";
        exit(0);
    }
    // A run that takes longer than the timer's period is not run twice.
    $lock = Purge::openLock($settings->dataDir . '/collect.lock');
    if (!flock($lock, LOCK_EX | LOCK_NB)) {
        echo "another collection is running\n";
        exit(0);
    }
    $pdo = Database::open($settings);
    $collector = new StreamCollector($pdo, function (string $line): void {
        fwrite(str_contains($line, ': not reached: ') ? STDERR : STDOUT, $line . "\n");
    });
    $reached = 0;
    foreach ($servers as $url) {
        $reached += $collector->collect($url)['reached'] ? 1 : 0;
    }
    if ($reached === 0) {
        fwrite(STDERR, 'collect-streams failed: none of the ' . count($servers) . " test servers could be reached\n");
        exit(1);
    }
} catch (Throwable $e) {
    fwrite(STDERR, 'collect-streams failed: ' . $e->getMessage() . "\n");
    exit(1);
}
