<?php
// Copies the stored tests, and the streams collected with what they
// matched, from one store into another, so a change of `dsn` leaves no
// results behind:
//   php copy-store.php FROM TO
// FROM and TO are each a data directory (the store its results.ini names)
// or a PDO DSN. The first run needs an empty target; each later run copies
// what arrived in FROM since the run before. The move: copy, switch `dsn`,
// copy again. Give a database password through ~/.pgpass (of the data
// directory's owner, when root runs this) or PGPASSWORD, not in a DSN on
// the command line, where every user of the machine sees it. Run as root
// it works as the owner of the data directory it is given (FROM's, else
// TO's), so files SQLite makes beside its database stay the service's.
declare(strict_types=1);

require __DIR__ . '/../lib/service.php';
require __DIR__ . '/../lib/store_copy.php';

use Results\Database;
use Results\Privileges;
use Results\Settings;
use Results\StoreCopy;

if (PHP_SAPI !== 'cli' || $argc !== 3) {
    fwrite(STDERR, "usage: php copy-store.php FROM TO   (each a data directory or a PDO DSN)\n");
    exit(2);
}

/** The directory whose owner works on a store given as a directory or an SQLite DSN; null for a server. */
function localDirectory(string $where): ?string
{
    if (is_dir($where)) {
        return $where;
    }
    return str_starts_with($where, 'sqlite:') ? dirname(substr($where, 7)) : null;
}

/** @return array{0: PDO, 1: string} the store and its name for the target's record (no password) */
function openStore(string $where, bool $source): array
{
    if (is_dir($where)) {
        if ($source && !is_file($where . '/results.ini')) {
            throw new RuntimeException("no results.ini in $where");
        }
        $settings = Settings::load($where);
        $dsn = $settings->dsn() === '' ? 'sqlite:' . realpath($where) . '/results.sqlite' : $settings->dsn();
        return [Database::open($settings), $dsn];
    }
    if (preg_match('/^(sqlite|pgsql):/', $where) !== 1) {
        throw new RuntimeException("neither a directory nor an sqlite: or pgsql: DSN: $where");
    }
    if ($source && str_starts_with($where, 'sqlite:') && !is_file(substr($where, 7))) {
        // A mistyped path would otherwise be a new, empty store.
        throw new RuntimeException('no such SQLite file: ' . substr($where, 7));
    }
    $dsn = str_starts_with($where, 'sqlite:') && is_file(substr($where, 7))
        ? 'sqlite:' . realpath(substr($where, 7)) : $where;
    return [Database::openDsn($where), $dsn];
}

try {
    $local = localDirectory($argv[1]) ?? localDirectory($argv[2]);
    if ($local !== null) {
        Privileges::becomeOwnerOf($local);
    }
    [$from, $name] = openStore($argv[1], true);
    [$to] = openStore($argv[2], false);
    $copied = StoreCopy::copy($from, $to, preg_replace('/;?\s*password=[^;]*/i', '', $name));
} catch (Throwable $e) {
    fwrite(STDERR, 'copy-store.php: nothing copied: ' . $e->getMessage() . "\n");
    exit(1);
}
echo "copied {$copied['tests']} tests and {$copied['intervals']} intervals, "
    . "{$copied['streams']} streams and {$copied['matches']} of their matches\n";
