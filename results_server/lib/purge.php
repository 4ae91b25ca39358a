<?php
// Keeps the store within its bounds: tests older than retention_days go,
// then the oldest tests until the stored data is within max_store_mb. Each
// batch is its own short transaction, so uploads wait for a batch at
// most, never for a whole purge; one purge at a time per data directory.
declare(strict_types=1);

namespace Results;

use PDO;

final class Purge
{
    // The database's own cost of a test row and of an interval row (with
    // their indexes), on top of the log's bytes; measured on SQLite, close
    // on PostgreSQL. The stored data counts as the logs plus these.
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
        // Read alone serves for the lock where another user made the file.
        $lockPath = $settings->dataDir . '/purge.lock';
        $lock = @fopen($lockPath, 'cb') ?: @fopen($lockPath, 'rb');
        if ($lock === false) {
            throw new \RuntimeException('purge lock cannot be opened');
        }
        try {
            if (!flock($lock, LOCK_EX | LOCK_NB)) {
                return null;
            }
            $aged = $settings->retentionDays() === 0 ? 0
                : self::deleteOlderThan($pdo, gmdate('Y-m-d\TH:i:s', $now - $settings->retentionDays() * 86400));
            $sized = $settings->maxStoreBytes() === 0 ? 0 : self::deleteDownTo($pdo, $settings->maxStoreBytes());
            return [$aged, $sized];
        } finally {
            flock($lock, LOCK_UN);
            fclose($lock);
        }
    }

    /** The stored data in bytes, as the bound counts it. */
    public static function storedBytes(PDO $pdo): int
    {
        $tests = $pdo->query('SELECT COUNT(*) AS n, COALESCE(SUM(log_size), 0) AS bytes FROM tests')->fetch();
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
        $excess = self::storedBytes($pdo) - $limit;
        $select = $pdo->prepare(
            'SELECT id, log_size, (SELECT COUNT(*) FROM intervals WHERE test_id = tests.id) AS intervals
             FROM tests ORDER BY arrival, id LIMIT ' . self::BATCH
        );
        $deleted = 0;
        while ($excess > 0) {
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
                $excess -= (int)$row['log_size'] + self::TEST_ROW_BYTES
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
        $pdo->beginTransaction();
        try {
            // Intervals first: the same on every database, cascade or not.
            $pdo->prepare("DELETE FROM intervals WHERE test_id IN ($marks)")->execute($ids);
            $statement = $pdo->prepare("DELETE FROM tests WHERE id IN ($marks)");
            $statement->execute($ids);
            $pdo->commit();
            return $statement->rowCount();
        } catch (\Throwable $e) {
            if ($pdo->inTransaction()) {
                $pdo->rollBack();
            }
            throw $e;
        }
    }
}
