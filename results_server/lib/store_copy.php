<?php
// Copies the stored tests, with their intervals, from one store into
// another (SQLite to PostgreSQL, or back), in one transaction on the
// target: all of a run arrives or none. The first run into an empty store
// keeps ids and every value; the target remembers the last id it took
// from that source, so a later run copies only what arrived since (with
// ids of the target's own, after the tests it holds). The move to another
// database is thus: copy, switch `dsn`, copy again. Texts are brought to
// the stored texts' rule on the way (a store of an older release may hold
// file names that are not UTF-8).
declare(strict_types=1);

namespace Results;

use PDO;

final class StoreCopy
{
    // Logs are up to 1 MiB each: a few tests at a time in memory.
    private const TESTS_PER_READ = 20;
    private const INTERVAL_ROWS_PER_INSERT = 500;
    private const TEXTS = ['file_name' => Text::FILE_NAME_BYTES, 'content_type' => Text::CONTENT_TYPE_BYTES,
        'client_address' => Text::ADDRESS_BYTES, 'local_address' => Text::ADDRESS_BYTES,
        'peer_address' => Text::ADDRESS_BYTES];

    /**
     * @param string $source the source's name as the target remembers it (no password in it)
     * @return array{tests: int, intervals: int}
     */
    public static function copy(PDO $from, PDO $to, string $source): array
    {
        return Database::writeTransaction($to, fn () => self::copyInTransaction($from, $to, $source));
    }

    /** @return array{tests: int, intervals: int} */
    private static function copyInTransaction(PDO $from, PDO $to, string $source): array
    {
        $mark = $to->prepare('SELECT last_id FROM copied_from WHERE source = ?');
        $mark->execute([$source]);
        $last = $mark->fetchColumn();
        $mark->closeCursor();
        $already = (int)$to->query('SELECT COUNT(*) FROM tests')->fetchColumn();
        if ($last === false && $already > 0) {
            throw new \RuntimeException("the target store already holds $already tests not copied from $source: "
                . 'copy into an empty store');
        }
        $keepIds = $already === 0;
        $last = $last === false ? 0 : (int)$last;
        $tests = 0;
        $intervals = 0;
        $read = $from->prepare('SELECT * FROM tests WHERE id > ? ORDER BY id LIMIT ' . self::TESTS_PER_READ);
        $readIntervals = $from->prepare('SELECT * FROM intervals WHERE test_id = ? ORDER BY seq');
        while (true) {
            $read->execute([$last]);
            $rows = $read->fetchAll(PDO::FETCH_ASSOC);
            if ($rows === []) {
                break;
            }
            foreach ($rows as $row) {
                $sourceId = (int)$row['id'];
                foreach (self::TEXTS as $column => $bytes) {
                    if (is_string($row[$column] ?? null)) {
                        $row[$column] = Text::clean($row[$column], $bytes);
                    }
                }
                if (!$keepIds) {
                    unset($row['id']);
                }
                $id = self::insert($to, 'tests', [$row], !$keepIds) ?? $sourceId;
                $readIntervals->execute([$sourceId]);
                foreach (array_chunk($readIntervals->fetchAll(PDO::FETCH_ASSOC), self::INTERVAL_ROWS_PER_INSERT)
                         as $chunk) {
                    self::insert($to, 'intervals', array_map(fn ($r) => ['test_id' => $id] + $r, $chunk));
                    $intervals += count($chunk);
                }
                $last = $sourceId;
                ++$tests;
            }
        }
        if (!Database::isSqlite($to) && $keepIds && $tests > 0) {
            // New uploads go on after the highest copied id.
            $to->query("SELECT setval(pg_get_serial_sequence('tests', 'id'), (SELECT MAX(id) FROM tests))")
                ->fetchAll();
        }
        if ($tests > 0) {
            $to->prepare('DELETE FROM copied_from WHERE source = ?')->execute([$source]);
            $to->prepare('INSERT INTO copied_from (source, last_id) VALUES (?, ?)')->execute([$source, $last]);
        }
        $copied = (int)$to->query('SELECT COUNT(*) FROM tests')->fetchColumn();
        if ($copied !== $already + $tests) {
            throw new \RuntimeException("$copied tests in the target after copying $tests to $already");
        }
        return ['tests' => $tests, 'intervals' => $intervals];
    }

    /**
     * @param non-empty-list<array<string, mixed>> $rows rows with the same columns
     * @return ?int the new row's id, when asked for
     */
    private static function insert(PDO $to, string $table, array $rows, bool $newId = false): ?int
    {
        $columns = array_keys($rows[0]);
        foreach ($columns as $column) {
            if (preg_match('/^[a-z_][a-z0-9_]*$/', $column) !== 1) {
                throw new \RuntimeException("unexpected column name in $table");
            }
        }
        $row = '(' . implode(', ', array_fill(0, count($columns), '?')) . ')';
        $returning = $newId && !Database::isSqlite($to) ? ' RETURNING id' : '';
        $insert = $to->prepare("INSERT INTO $table (" . implode(', ', $columns) . ') VALUES '
            . implode(', ', array_fill(0, count($rows), $row)) . $returning);
        $n = 0;
        foreach ($rows as $values) {
            foreach ($columns as $column) {
                $value = $values[$column];
                if (is_resource($value)) {
                    $value = stream_get_contents($value);  // PostgreSQL's bytea
                }
                $type = match (true) {
                    $column === 'log' => PDO::PARAM_LOB,
                    $value === null => PDO::PARAM_NULL,
                    is_int($value) => PDO::PARAM_INT,
                    default => PDO::PARAM_STR,
                };
                // Floats as text of full precision: the same value in every store.
                $insert->bindValue(++$n, is_float($value) ? sprintf('%.17g', $value) : $value, $type);
            }
        }
        $insert->execute();
        if (!$newId) {
            return null;
        }
        return $returning === '' ? (int)$to->lastInsertId() : (int)$insert->fetchColumn();
    }
}
