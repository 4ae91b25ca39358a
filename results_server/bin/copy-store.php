<?php
// Copies every stored test from one store into another, empty one, so a
// change of `dsn` leaves no results behind:
//   php copy-store.php FROM TO
// FROM and TO are each a data directory (the store its results.ini names)
// or a PDO DSN. Give a database password through ~/.pgpass or PGPASSWORD,
// not in a DSN on the command line, where every user of the machine sees
// it. Run it as the service's user (www-data), so files SQLite makes
// beside its database stay the service's.
declare(strict_types=1);

require __DIR__ . '/../lib/service.php';
require __DIR__ . '/../lib/store_copy.php';

use Results\Database;
use Results\Settings;
use Results\StoreCopy;

if (PHP_SAPI !== 'cli' || $argc !== 3) {
    fwrite(STDERR, "usage: php copy-store.php FROM TO   (each a data directory or a PDO DSN)\n");
    exit(2);
}

function openStore(string $where, bool $source): PDO
{
    if (is_dir($where)) {
        if ($source && !is_file($where . '/results.ini')) {
            throw new RuntimeException("no results.ini in $where");
        }
        return Database::open(Settings::load($where));
    }
    if (preg_match('/^(sqlite|pgsql):/', $where) !== 1) {
        throw new RuntimeException("neither a directory nor an sqlite: or pgsql: DSN: $where");
    }
    if ($source && str_starts_with($where, 'sqlite:') && !is_file(substr($where, 7))) {
        // A mistyped path would otherwise be a new, empty store.
        throw new RuntimeException('no such SQLite file: ' . substr($where, 7));
    }
    return Database::openDsn($where);
}

try {
    $from = openStore($argv[1], true);
    $to = openStore($argv[2], false);
    $copied = StoreCopy::copy($from, $to);
} catch (Throwable $e) {
    fwrite(STDERR, 'copy-store.php: nothing copied: ' . $e->getMessage() . "\n");
    exit(1);
}
echo "copied {$copied['tests']} tests and {$copied['intervals']} intervals\n";
