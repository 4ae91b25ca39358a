<?php
// Keeps the store within its bounds: tests older than retention_days go
// with their streams, and so do the streams no upload matched; then the
// oldest tests (with their streams) and unmatched streams until what is
// stored is within max_store_mb. Each
// batch is its own short transaction, so uploads wait for a batch at
// most, never for a whole purge; one purge at a time per data directory.
// What is stored counts on SQLite as the database's pages in use (rows,
// texts, indexes); on PostgreSQL as every stored byte of each row plus a
// row's and its indexes' share, streams included.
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
    // A stream's row with its indexes, on top of its texts.
    public const STREAM_ROW_BYTES = 200;
    private const BATCH = 200;

    /**
     * Runs a purge unless one runs already.
     *
     * @return array{0: int, 1: int, 2: int}|null tests deleted for their age and for the size, and
     *     unmatched streams deleted; null when another purge runs
     */
    public static function run(PDO $pdo, Settings $settings, int $now): ?array
    {
        if ($settings->retentionDays() === 0 && $settings->maxStoreBytes() === 0) {
            return [0, 0, 0];
        }
        $lock = self::openLock($settings->dataDir . '/purge.lock');
        try {
            if (!flock($lock, LOCK_EX | LOCK_NB)) {
                return null;
            }
            $aged = 0;
            $streams = 0;
            if ($settings->retentionDays() > 0) {
                $cutoff = gmdate('Y-m-d\TH:i:s', $now - $settings->retentionDays() * 86400);
                $aged = self::deleteOlderThan($pdo, $cutoff);
                $streams = self::deleteStreamsOlderThan($pdo, $cutoff);
            }
            $sized = 0;
            if ($settings->maxStoreBytes() > 0) {
                [$sized, $sizedStreams] = self::deleteDownTo($pdo, $settings->maxStoreBytes());
                $streams += $sizedStreams;
            }
            LoginLimit::forgetOld($pdo, $now);
            return [$aged, $sized, $streams];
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
        $streams = $pdo->query('SELECT COUNT(*) AS n, COALESCE(SUM(' . self::streamBytes() . '), 0) AS bytes FROM streams')
            ->fetch();
        return (int)$tests['bytes'] + (int)$tests['n'] * self::TEST_ROW_BYTES
            + $intervals * self::INTERVAL_ROW_BYTES + (int)$streams['bytes'] + (int)$streams['n'] * self::STREAM_ROW_BYTES;
    }

    /** A stream row's bytes of texts, as PostgreSQL's SQL over `streams`. */
    private static function streamBytes(): string
    {
        return implode(' + ', array_map(fn (string $c) => "OCTET_LENGTH($c)", ['server', 'client', 'network']));
    }

    /** Deletes the streams no upload matched that ended before `$cutoff`. */
    private static function deleteStreamsOlderThan(PDO $pdo, string $cutoff): int
    {
        $select = $pdo->prepare('SELECT row_id FROM streams WHERE test_id IS NULL AND ended < ?
            ORDER BY started LIMIT ' . self::BATCH);
        $deleted = 0;
        do {
            $select->execute([$cutoff]);
            $ids = array_map('intval', $select->fetchAll(PDO::FETCH_COLUMN));
            $select->closeCursor();
            $deleted += self::deleteStreams($pdo, $ids);
        } while (count($ids) === self::BATCH);
        return $deleted;
    }

    /** @param list<int> $ids */
    private static function deleteStreams(PDO $pdo, array $ids): int
    {
        if ($ids === []) {
            return 0;
        }
        $marks = implode(', ', array_fill(0, count($ids), '?'));
        return Database::writeTransaction($pdo, function () use ($pdo, $ids, $marks): int {
            $statement = $pdo->prepare("DELETE FROM streams WHERE row_id IN ($marks) AND test_id IS NULL");
            $statement->execute($ids);
            return $statement->rowCount();
        });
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

    /**
     * The oldest first, tests and unmatched streams alike (a test by its
     * arrival, a stream by its start), until the store is within `$limit`.
     *
     * @return array{0: int, 1: int} tests and streams deleted
     */
    private static function deleteDownTo(PDO $pdo, int $limit): array
    {
        $tests = $pdo->prepare(
            'SELECT id, arrival AS at, ' . self::rowBytes($pdo) . ' AS bytes,
                (SELECT COUNT(*) FROM intervals WHERE test_id = tests.id) AS intervals
             FROM tests ORDER BY arrival, id LIMIT ' . self::BATCH
        );
        $streams = $pdo->prepare(
            'SELECT row_id, started AS at, ' . (Database::isSqlite($pdo) ? '0' : self::streamBytes()) . ' AS bytes
             FROM streams WHERE test_id IS NULL ORDER BY started, row_id LIMIT ' . self::BATCH
        );
        $deleted = [0, 0];
        // Measured again after each round: a row's share is an estimate.
        while (($excess = self::storedBytes($pdo) - $limit) > 0) {
            $rows = [];
            foreach ([$tests, $streams] as $kind => $select) {
                $select->execute();
                foreach ($select->fetchAll() as $row) {
                    $rows[] = ['kind' => $kind, 'at' => (string)$row['at'], 'id' => (int)($row['id'] ?? $row['row_id']),
                        'bytes' => (int)$row['bytes'] + ($kind === 0 ? self::TEST_ROW_BYTES
                            + (int)$row['intervals'] * self::INTERVAL_ROW_BYTES : self::STREAM_ROW_BYTES)];
                }
                $select->closeCursor();
            }
            if ($rows === []) {
                break;
            }
            usort($rows, fn ($a, $b) => [$a['at'], $a['kind'], $a['id']] <=> [$b['at'], $b['kind'], $b['id']]);
            $ids = [[], []];
            foreach (array_slice($rows, 0, self::BATCH) as $row) {
                if ($excess <= 0) {
                    break;
                }
                $ids[$row['kind']][] = $row['id'];
                $excess -= $row['bytes'];
            }
            $deleted[0] += self::delete($pdo, $ids[0]);
            $deleted[1] += self::deleteStreams($pdo, $ids[1]);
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
            // Intervals and streams first: the same on every database, cascade or not.
            $pdo->prepare("DELETE FROM intervals WHERE test_id IN ($marks)")->execute($ids);
            $pdo->prepare("DELETE FROM streams WHERE test_id IN ($marks)")->execute($ids);
            $statement = $pdo->prepare("DELETE FROM tests WHERE id IN ($marks)");
            $statement->execute($ids);
            return $statement->rowCount();
        });
    }
}
