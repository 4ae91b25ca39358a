<?php
// Copies every stored test, with its intervals, from one store into an
// empty one (SQLite to PostgreSQL, or back), keeping ids and every value,
// in one transaction on the target: all of it arrives or none.
declare(strict_types=1);

namespace Results;

use PDO;

final class StoreCopy
{
    // Logs are up to 1 MiB each: a few tests at a time in memory.
    private const TESTS_PER_READ = 20;
    private const INTERVAL_ROWS_PER_INSERT = 500;

    /** @return array{tests: int, intervals: int} */
    public static function copy(PDO $from, PDO $to): array
    {
        $already = (int)$to->query('SELECT COUNT(*) FROM tests')->fetchColumn();
        if ($already > 0) {
            throw new \RuntimeException("the target store already holds $already tests: copy into an empty store");
        }
        $tests = 0;
        $intervals = 0;
        $to->beginTransaction();
        try {
            $read = $from->prepare('SELECT * FROM tests WHERE id > ? ORDER BY id LIMIT ' . self::TESTS_PER_READ);
            $readIntervals = $from->prepare('SELECT * FROM intervals WHERE test_id = ? ORDER BY seq');
            $last = 0;
            while (true) {
                $read->execute([$last]);
                $rows = $read->fetchAll(PDO::FETCH_ASSOC);
                if ($rows === []) {
                    break;
                }
                foreach ($rows as $row) {
                    self::insert($to, 'tests', [$row]);
                    $readIntervals->execute([$row['id']]);
                    foreach (array_chunk($readIntervals->fetchAll(PDO::FETCH_ASSOC), self::INTERVAL_ROWS_PER_INSERT)
                             as $chunk) {
                        self::insert($to, 'intervals', $chunk);
                        $intervals += count($chunk);
                    }
                    $last = (int)$row['id'];
                    ++$tests;
                }
            }
            if (!Database::isSqlite($to) && $tests > 0) {
                // New uploads go on after the highest copied id.
                $to->query("SELECT setval(pg_get_serial_sequence('tests', 'id'), (SELECT MAX(id) FROM tests))")
                    ->fetchAll();
            }
            $copied = (int)$to->query('SELECT COUNT(*) FROM tests')->fetchColumn();
            if ($copied !== $tests) {
                throw new \RuntimeException("$copied tests in the target after copying $tests");
            }
            $to->commit();
        } catch (\Throwable $e) {
            if ($to->inTransaction()) {
                $to->rollBack();
            }
            throw $e;
        }
        return ['tests' => $tests, 'intervals' => $intervals];
    }

    /** @param non-empty-list<array<string, mixed>> $rows rows with the same columns */
    private static function insert(PDO $to, string $table, array $rows): void
    {
        $columns = array_keys($rows[0]);
        foreach ($columns as $column) {
            if (preg_match('/^[a-z_][a-z0-9_]*$/', $column) !== 1) {
                throw new \RuntimeException("unexpected column name in $table");
            }
        }
        $row = '(' . implode(', ', array_fill(0, count($columns), '?')) . ')';
        $insert = $to->prepare("INSERT INTO $table (" . implode(', ', $columns) . ') VALUES '
            . implode(', ', array_fill(0, count($rows), $row)));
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
    }
}
