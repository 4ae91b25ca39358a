<?php
// The operator's overview: per day of a range, the number of tests, the
// median and the 10th percentile of their mean rates and the share of
// tests that lost datagrams, computed in SQL the same way on SQLite and
// PostgreSQL (window functions; percentiles by rank, since SQLite has no
// percentile_cont). A percentile p of n rates is the rate of rank
// ceil(p * n) in rising order: the counts give each day's ranks, then one
// pass of ROW_NUMBER picks those rows.
declare(strict_types=1);

namespace Results;

use PDO;

final class Overview
{
    /**
     * One row per day from `from` to `to` of the query, days without tests
     * included: day, tests, rated (tests with a summary), median and p10
     * (bits per second, null without rated tests), lossy (rated tests that
     * lost datagrams).
     *
     * @return list<array{day: string, tests: int, rated: int, median: ?float, p10: ?float, lossy: int}>
     */
    public static function days(PDO $pdo, Query $query): array
    {
        [$where, $values] = $query->whereDays();
        $day = Query::DAY;
        $counts = $pdo->prepare(
            "SELECT $day AS day, COUNT(*) AS tests, COUNT(summary_bits_per_second) AS rated,
                SUM(CASE WHEN summary_bits_per_second IS NOT NULL AND summary_lost > 0 THEN 1 ELSE 0 END) AS lossy
             FROM tests WHERE $where GROUP BY $day"
        );
        $counts->execute($values);
        $byDay = [];
        $ranks = [];
        foreach ($counts->fetchAll() as $row) {
            $rated = (int)$row['rated'];
            $byDay[$row['day']] = ['tests' => (int)$row['tests'], 'rated' => $rated, 'lossy' => (int)$row['lossy'],
                'median' => null, 'p10' => null, 'ranks' => [intdiv($rated + 1, 2), intdiv($rated + 9, 10)]];
            $ranks += [intdiv($rated + 1, 2) => true, intdiv($rated + 9, 10) => true];
        }
        unset($ranks[0]);
        if ($ranks !== []) {
            // Each day's rates ranked in rising order; only the ranks some
            // day needs come back (about two rows a day).
            $wanted = array_keys($ranks);
            $rates = $pdo->prepare(
                "SELECT day, n, rate FROM (
                    SELECT $day AS day, summary_bits_per_second AS rate,
                        ROW_NUMBER() OVER (PARTITION BY $day ORDER BY summary_bits_per_second) AS n
                    FROM tests WHERE $where AND summary_bits_per_second IS NOT NULL
                 ) ranked WHERE n IN (" . implode(', ', array_fill(0, count($wanted), '?')) . ')'
            );
            foreach (array_merge($values, $wanted) as $i => $value) {
                $rates->bindValue($i + 1, $value, is_int($value) ? PDO::PARAM_INT : PDO::PARAM_STR);
            }
            $rates->execute();
            foreach ($rates->fetchAll() as $row) {
                $found = &$byDay[$row['day']];
                [$median, $p10] = $found['ranks'];
                if ((int)$row['n'] === $median) {
                    $found['median'] = (float)$row['rate'];
                }
                if ((int)$row['n'] === $p10) {
                    $found['p10'] = (float)$row['rate'];
                }
                unset($found);
            }
        }
        $days = [];
        for ($d = $query->from; $d <= $query->to; $d = Query::nextDay($d)) {
            $found = $byDay[$d] ?? ['tests' => 0, 'rated' => 0, 'lossy' => 0, 'median' => null, 'p10' => null];
            unset($found['ranks']);
            $days[] = ['day' => $d] + $found;
            if ($d === '9999-12-31') {
                break;
            }
        }
        return $days;
    }
}
