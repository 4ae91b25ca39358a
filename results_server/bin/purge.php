<?php
// Purges the store now, by the bounds in DATA_DIR/results.ini
// (retention_days, max_store_mb), tests and streams, and says what went;
// for a timer. Run
// as root it works as the data directory's owner.
//   php purge.php DATA_DIR
declare(strict_types=1);

require __DIR__ . '/../lib/service.php';

use Results\Database;
use Results\Privileges;
use Results\Purge;
use Results\Settings;

if (PHP_SAPI !== 'cli' || $argc !== 2 || !is_dir($argv[1])) {
    fwrite(STDERR, "usage: php purge.php DATA_DIR\n");
    exit(2);
}
try {
    Privileges::becomeOwnerOf($argv[1]);
    $settings = Settings::load($argv[1]);
    $pdo = Database::open($settings);
    $result = Purge::run($pdo, $settings, time());
    if ($result === null) {
        echo "another purge is running\n";
        exit(0);
    }
    printf("purged %d tests older than %d days and %d for the size bound of %d MB, and %d streams no upload"
        . " matched; %.1f MB stored\n", $result[0], $settings->retentionDays(), $result[1],
        $settings->maxStoreBytes() / 1048576, $result[2], Purge::storedBytes($pdo) / 1048576);
} catch (Throwable $e) {
    fwrite(STDERR, 'purge failed: ' . $e->getMessage() . "\n");
    exit(1);
}
