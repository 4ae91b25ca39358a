<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;
use Results\BadQuery;
use Results\Query;

final class QueryTest extends TestCase
{
    public function testAGoodQueryIsReadAndWrittenBack(): void
    {
        $query = Query::fromRequest(['address' => ' 203.0.113.* ', 'from' => '2026-01-31', 'to' => '2026-02-28',
            'page' => '3', 'other' => 'ignored']);
        $this->assertSame('203.0.113.*', $query->address);
        $this->assertSame('2026-01-31', $query->from);
        $this->assertSame('2026-02-28', $query->to);
        $this->assertSame(3, $query->page);
        $this->assertSame('?address=203.0.113.%2A&from=2026-01-31&to=2026-02-28&page=3', $query->queryString());
        $this->assertSame('?address=203.0.113.%2A&from=2026-01-31&to=2026-02-28', $query->queryString(1));
        $this->assertSame('', Query::fromRequest([])->queryString());
        $this->assertSame(1, Query::fromRequest([])->page);
    }

    /** @return array<string, array{array<string, mixed>}> */
    public static function badQueries(): array
    {
        return [
            'markup in the address' => [['address' => '<script>']],
            'quote in the address' => [['address' => "1.2.3.4'--"]],
            'star inside' => [['address' => '1.*.3']],
            'address too long' => [['address' => str_repeat('1', 46)]],
            'month 13' => [['from' => '2026-13-01']],
            'February 30' => [['to' => '2026-02-30']],
            'a word for a date' => [['to' => 'yesterday']],
            'page 0' => [['page' => '0']],
            'negative page' => [['page' => '-1']],
            'page too large' => [['page' => '12345678']],
            'an array' => [['address' => ['1.2.3.4']]],
        ];
    }

    /**
     * @dataProvider badQueries
     * @param array<string, mixed> $get
     */
    public function testBadQueriesAreRefused(array $get): void
    {
        $this->expectException(BadQuery::class);
        Query::fromRequest($get);
    }

    public function testTheOverviewsDays(): void
    {
        $now = gmmktime(12, 0, 0, 3, 31, 2026);
        $range = Query::fromRequest([])->daysRange($now);
        $this->assertSame(['2026-03-02', '2026-03-31'], [$range->from, $range->to]);
        $range = Query::fromRequest(['to' => '2024-03-01', 'address' => '10.*'])->daysRange($now);
        $this->assertSame(['2024-02-01', '2024-03-01', '10.*'], [$range->from, $range->to, $range->address]);
        $this->assertSame('2024-03-01', Query::nextDay('2024-02-29'));
        $bads = [['from' => '2026-03-02', 'to' => '2026-03-01'], ['from' => '2025-01-01', 'to' => '2026-01-02']];
        foreach ($bads as $bad) {
            try {
                Query::fromRequest($bad)->daysRange($now);
                $this->fail('taken: ' . json_encode($bad));
            } catch (BadQuery) {
                $this->addToAssertionCount(1);
            }
        }
    }

    public function testTheLastDayThereIsHasNoUpperBound(): void
    {
        [$where, $values] = Query::fromRequest(['from' => '2026-01-01', 'to' => '9999-12-31'])->where();
        $this->assertSame(['arrival >= ?', ['2026-01-01T00:00:00']], [$where, $values]);
        [$where, $values] = Query::fromRequest(['to' => '2026-12-31'])->where();
        $this->assertSame(['arrival < ?', ['2027-01-01T00:00:00']], [$where, $values]);
    }
}
