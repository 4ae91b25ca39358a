<?php
// Keeps the store within its bounds: tests older than retention_days go,
// then the oldest tests until what is stored is within max_store_mb. Each
// batch is its own short transaction, so uploads wait for a batch at
// most, never for a whole purge; one purge at a time per data directory.
// What is stored counts on SQLite as the database's pages in use (rows,
// texts, indexes); on PostgreSQL as every stored byte of each row plus a
// row's and its indexes' share.
declare(strict_types=1);

namespace Results;

use PDO;

final class Purge
{
    // The database's own cost of a test row and of an interval row (with
    // their indexes), on top of the bytes of the log and the texts;
    // measured on SQLite, close on PostgreSQL.
    public const TEST_ROW_BYTES = 400;
    public const INTERVAL_ROW_BYTES = 72;
    private const BATCH = 200;

    /**
     * Runs a purge unless one runs already.
     *
     * @return array{0: int, 1: int}|null tests deleted for their age and for the size; null when another purge runs
     */
    public static function run(PDO $pdo, Settings $settings, int $now): ?array
    {
        if ($settings->retentionDays() === 0 && $settings->maxStoreBytes() === 0) {
            return [0, 0];
        }
        $lock = self::openLock($settings->dataDir . '/purge.lock');
        try {
            if (!flock($lock, LOCK_EX | LOCK_NB)) {
                return null;
            }
            $aged = $settings->retentionDays() === 0 ? 0
                : self::deleteOlderThan($pdo, gmdate('Y-m-d\TH:i:s', $now - $settings->retentionDays() * 86400));
            $sized = $settings->maxStoreBytes() === 0 ? 0 : self::deleteDownTo($pdo, $settings->maxStoreBytes());
            LoginLimit::forgetOld($pdo, $now);
            return [$aged, $sized];
        } finally {
            flock($lock, LOCK_UN);
            fclose($lock);
        }
    }

    /**
     * The purge's lock file, never through a link: made new ('x' never
     * follows one), or opened and checked to be the plain file of that
     * name. Read alone serves for the lock where another user made it.
     *
     * @return resource
     */
    public static function openLock(string $path)
    {
        $lock = @fopen($path, 'xb');
        if ($lock !== false) {
            @chmod($path, 0640);
            return $lock;
        }
        $named = @lstat($path);
        if ($named === false || ($named['mode'] & 0170000) !== 0100000) {
            throw new \RuntimeException("$path is not a plain file: not used");
        }
        $lock = @fopen($path, 'rb');
        $opened = $lock === false ? false : fstat($lock);
        if ($opened === false || $opened['ino'] !== $named['ino'] || $opened['dev'] !== $named['dev']) {
            if ($lock !== false) {
                fclose($lock);
            }
            throw new \RuntimeException("$path cannot be opened as the plain file it was");
        }
        return $lock;
    }

    /** A test row's bytes of log and texts, as SQL over `tests`. */
    private static function rowBytes(PDO $pdo): string
    {
        // Bytes, not characters: SQLite's LENGTH of a BLOB, PostgreSQL's OCTET_LENGTH.
        $bytes = Database::isSqlite($pdo) ? fn (string $c) => "COALESCE(LENGTH(CAST($c AS BLOB)), 0)"
            : fn (string $c) => "COALESCE(OCTET_LENGTH($c), 0)";
        return 'log_size + ' . implode(' + ', array_map($bytes,
            ['file_name', 'content_type', 'client_address', 'local_address', 'peer_address', 'arrival']));
    }

    /** What is stored, in bytes, as the bound counts it. */
    public static function storedBytes(PDO $pdo): int
    {
        if (Database::isSqlite($pdo)) {
            $pages = (int)$pdo->query('PRAGMA page_count')->fetchColumn()
                - (int)$pdo->query('PRAGMA freelist_count')->fetchColumn();
            return $pages * (int)$pdo->query('PRAGMA page_size')->fetchColumn();
        }
        $tests = $pdo->query('SELECT COUNT(*) AS n, COALESCE(SUM(' . self::rowBytes($pdo) . '), 0) AS bytes FROM tests')
            ->fetch();
        $intervals = (int)$pdo->query('SELECT COUNT(*) FROM intervals')->fetchColumn();
        return (int)$tests['bytes'] + (int)$tests['n'] * self::TEST_ROW_BYTES
            + $intervals * self::INTERVAL_ROW_BYTES;
    }

    private static function deleteOlderThan(PDO $pdo, string $cutoff): int
    {
        $select = $pdo->prepare('SELECT id FROM tests WHERE arrival < ? ORDER BY arrival, id LIMIT ' . self::BATCH);
        $deleted = 0;
        do {
            $select->execute([$cutoff]);
            $ids = array_map('intval', $select->fetchAll(PDO::FETCH_COLUMN));
            $select->closeCursor();
            $deleted += self::delete($pdo, $ids);
        } while (count($ids) === self::BATCH);
        return $deleted;
    }

    private static function deleteDownTo(PDO $pdo, int $limit): int
    {
        $select = $pdo->prepare(
            'SELECT id, ' . self::rowBytes($pdo) . ' AS bytes, (SELECT COUNT(*) FROM intervals WHERE test_id = tests.id) AS intervals
             FROM tests ORDER BY arrival, id LIMIT ' . self::BATCH
        );
        $deleted = 0;
        // Measured again after each round: a row's share is an estimate.
        while (($excess = self::storedBytes($pdo) - $limit) > 0) {
            $select->execute();
            $rows = $select->fetchAll();
            $select->closeCursor();
            if ($rows === []) {
                break;
            }
            $ids = [];
            foreach ($rows as $row) {
                if ($excess <= 0) {
                    break;
                }
                $ids[] = (int)$row['id'];
                $excess -= (int)$row['bytes'] + self::TEST_ROW_BYTES
                    + (int)$row['intervals'] * self::INTERVAL_ROW_BYTES;
            }
            $deleted += self::delete($pdo, $ids);
        }
        return $deleted;
    }

    /** @param list<int> $ids */
    private static function delete(PDO $pdo, array $ids): int
    {
        if ($ids === []) {
            return 0;
        }
        $marks = implode(', ', array_fill(0, count($ids), '?'));
        return Database::writeTransaction($pdo, function () use ($pdo, $ids, $marks): int {
            // Intervals first: the same on every database, cascade or not.
            $pdo->prepare("DELETE FROM intervals WHERE test_id IN ($marks)")->execute($ids);
            $statement = $pdo->prepare("DELETE FROM tests WHERE id IN ($marks)");
            $statement->execute($ids);
            return $statement->rowCount();
        });
    }
}
