<?php
// The operator's overview: per day of a range, the number of tests, the
// median and the 10th percentile of their mean rates and the share of
// tests that lost datagrams, computed in SQL the same way on SQLite and
// PostgreSQL (window functions; percentiles by rank, since SQLite has no
// percentile_cont). A percentile p of n rates is the rate of rank
// ceil(p * n) in rising order.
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
        [$where, $values] = $query->where();
        $day = 'substr(arrival, 1, 10)';
        $counts = $pdo->prepare(
            "SELECT $day AS day, COUNT(*) AS tests,
                SUM(CASE WHEN summary_bits_per_second IS NOT NULL THEN 1 ELSE 0 END) AS rated,
                SUM(CASE WHEN summary_bits_per_second IS NOT NULL AND summary_lost > 0 THEN 1 ELSE 0 END) AS lossy
             FROM tests WHERE $where GROUP BY $day"
        );
        $counts->execute($values);
        $rates = $pdo->prepare(
            "WITH ranked AS (
                SELECT $day AS day, summary_bits_per_second AS rate,
                    ROW_NUMBER() OVER (PARTITION BY $day ORDER BY summary_bits_per_second) AS n,
                    COUNT(*) OVER (PARTITION BY $day) AS total
                FROM tests WHERE $where AND summary_bits_per_second IS NOT NULL
             )
             SELECT day, MAX(CASE WHEN n = (total + 1) / 2 THEN rate END) AS median,
                MAX(CASE WHEN n = (total + 9) / 10 THEN rate END) AS p10
             FROM ranked GROUP BY day"
        );
        $rates->execute($values);

        $byDay = [];
        foreach ($counts->fetchAll() as $row) {
            $byDay[$row['day']] = ['tests' => (int)$row['tests'], 'rated' => (int)$row['rated'],
                'lossy' => (int)$row['lossy'], 'median' => null, 'p10' => null];
        }
        foreach ($rates->fetchAll() as $row) {
            $byDay[$row['day']]['median'] = (float)$row['median'];
            $byDay[$row['day']]['p10'] = (float)$row['p10'];
        }
        $days = [];
        for ($d = $query->from; $d <= $query->to; $d = Query::nextDay($d)) {
            $found = $byDay[$d] ?? ['tests' => 0, 'rated' => 0, 'lossy' => 0, 'median' => null, 'p10' => null];
            $days[] = ['day' => $d] + $found;
            if ($d === '9999-12-31') {
                break;
            }
        }
        return $days;
    }
}
