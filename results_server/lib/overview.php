<?php
// The operator's overview: per day of a range, the number of tests, the
// median and the 10th percentile of their mean rates, the share of tests
// that lost datagrams, the tests verified against their stream and the
// uploads that were not, the streams that never reported, and the median
// and 10th percentile of received ÷ sent over the verified tests. All in
// SQL the same way on SQLite and PostgreSQL (percentiles by rank, since
// SQLite has no percentile_cont). A percentile p of n values is the value
// of rank ceil(p * n) in rising order: the counts give each day's ranks,
// then each rank's row is read from an index in the values' order.
declare(strict_types=1);

namespace Results;

use PDO;

final class Overview
{
    /**
     * One row per day from `from` to `to` of the query, days without tests
     * included: day, tests, rated (tests with a summary), median and p10
     * (bits per second, null without rated tests), lossy (rated tests that
     * lost datagrams), verified and unverified tests, unreported (streams
     * started that day, ended before `$endedBefore`, with no upload),
     * ratio_median and ratio_p10 (received ÷ sent over the verified rated
     * tests, null without them).
     *
     * @return list<array{day: string, tests: int, rated: int, median: ?float, p10: ?float, lossy: int,
     *     verified: int, unverified: int, unreported: int, ratio_median: ?float, ratio_p10: ?float}>
     */
    public static function days(PDO $pdo, Query $query, string $endedBefore = ''): array
    {
        [$where, $values] = $query->whereDays();
        $day = Query::DAY;
        $counts = $pdo->prepare(
            "SELECT $day AS day, COUNT(*) AS tests, COUNT(summary_bits_per_second) AS rated,
                SUM(CASE WHEN summary_bits_per_second IS NOT NULL AND summary_lost > 0 THEN 1 ELSE 0 END) AS lossy,
                COUNT(sent_bps) AS verified, COUNT(received_share) AS verified_rated
             FROM tests WHERE $where GROUP BY $day"
        );
        $counts->execute($values);
        $byDay = [];
        foreach ($counts->fetchAll() as $row) {
            $byDay[$row['day']] = ['tests' => (int)$row['tests'], 'rated' => (int)$row['rated'],
                'lossy' => (int)$row['lossy'], 'verified' => (int)$row['verified'],
                'unverified' => (int)$row['tests'] - (int)$row['verified'], 'unreported' => 0,
                'verified_rated' => (int)$row['verified_rated']];
        }
        self::percentiles($pdo, $byDay, 'rated', ['median', 'p10'], 'summary_bits_per_second', $where, $values);
        self::percentiles($pdo, $byDay, 'verified_rated', ['ratio_median', 'ratio_p10'], 'received_share', $where,
            $values);
        if ($endedBefore !== '') {
            [$streamWhere, $streamValues] = $query->whereStreams();
            $started = 'substr(started, 1, 10)';
            $unreported = $pdo->prepare(
                "SELECT $started AS day, COUNT(*) AS n FROM streams
                 WHERE test_id IS NULL AND ended < ? AND $streamWhere GROUP BY $started"
            );
            $unreported->execute(array_merge([$endedBefore], $streamValues));
            foreach ($unreported->fetchAll() as $row) {
                $byDay[$row['day']] ??= ['tests' => 0, 'rated' => 0, 'lossy' => 0, 'verified' => 0,
                    'unverified' => 0, 'verified_rated' => 0];
                $byDay[$row['day']]['unreported'] = (int)$row['n'];
            }
        }
        $empty = ['tests' => 0, 'rated' => 0, 'median' => null, 'p10' => null, 'lossy' => 0, 'verified' => 0,
            'unverified' => 0, 'unreported' => 0, 'ratio_median' => null, 'ratio_p10' => null];
        $days = [];
        for ($d = $query->from; $d <= $query->to; $d = Query::nextDay($d)) {
            $found = ($byDay[$d] ?? []) + $empty;
            unset($found['verified_rated']);
            $days[] = ['day' => $d] + $found;
            if ($d === '9999-12-31') {
                break;
            }
        }
        return $days;
    }

    /**
     * Sets each day's median and 10th percentile (the keys `$names`) of
     * the column `$column` over the rows `$where` finds, `$count` of them
     * a day: the row of each rank read from the day's part of an index in
     * the column's order (`tests_for_overview` for the rate,
     * `tests_for_verification` for the share), a step per row skipped and
     * no sort.
     *
     * @param array<string, array<string, mixed>> $byDay
     * @param array{0: string, 1: string} $names
     * @param list<string> $values
     */
    private static function percentiles(PDO $pdo, array &$byDay, string $count, array $names, string $column,
        string $where, array $values): void
    {
        $day = Query::DAY;
        $pick = $pdo->prepare("SELECT $column FROM tests WHERE $where AND $day = ? AND $column IS NOT NULL
            ORDER BY $column LIMIT 1 OFFSET ?");
        foreach ($byDay as $d => $found) {
            $n = $found[$count];
            foreach ([$names[0] => intdiv($n + 1, 2), $names[1] => intdiv($n + 9, 10)] as $name => $rank) {
                $byDay[$d][$name] = null;
                if ($rank === 0) {
                    continue;
                }
                foreach (array_merge($values, [(string)$d, $rank - 1]) as $i => $v) {
                    $pick->bindValue($i + 1, $v, is_int($v) ? PDO::PARAM_INT : PDO::PARAM_STR);
                }
                $pick->execute();
                $value = $pick->fetchColumn();
                $pick->closeCursor();
                $byDay[$d][$name] = $value === false ? null : (float)$value;
            }
        }
    }
}
