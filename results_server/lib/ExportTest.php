<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;
use Results\Export;

final class ExportTest extends TestCase
{
    /** @return array<string, array{string|int|float, string}> */
    public static function cells(): array
    {
        return [
            'formula' => ['=1+1', "'=1+1"],
            'plus' => ['+A1', "'+A1"],
            'minus' => ['-A1', "'-A1"],
            'at' => ['@SUM(A1)', "'@SUM(A1)"],
            'tab first' => ["\t=1+1", "'\t=1+1"],
            'CR first' => ["\r=1+1", "'\r=1+1"],
            'negative number' => ['-5', '-5'],
            'number' => [10.5, '10.5'],
            'address' => ['2001:db8::1', '2001:db8::1'],
            'formula later in the value' => ['a,=1+1', 'a,=1+1'],
            'empty' => ['', ''],
        ];
    }

    /** @dataProvider cells */
    public function testNoCellIsAFormula(string|int|float $value, string $want): void
    {
        $this->assertSame($want, Export::cell($value));
    }

    public function testABackslashEscapesNothing(): void
    {
        $out = fopen('php://memory', 'w+b');
        Export::writeCsv($out, ['a\\",=1+1,\\"', 'b']);
        rewind($out);
        $this->assertSame("\"a\\\"\",=1+1,\\\"\"\",b\n", stream_get_contents($out));
    }

    public function testAJsonLineCarriesItsIntervalsLast(): void
    {
        $out = fopen('php://memory', 'w+b');
        $intervals = (function () {
            for ($n = 0; $n < 2500; ++$n) {
                yield ['start' => (float)$n, 'lost' => $n];
            }
        })();
        Export::writeJson($out, ['id' => 7, 'summary' => null], $intervals);
        rewind($out);
        $text = stream_get_contents($out);
        $this->assertStringEndsWith("]}\n", $text);
        $test = json_decode($text, true, 512, JSON_THROW_ON_ERROR);
        $this->assertSame(['id', 'summary', 'intervals'], array_keys($test));
        $this->assertCount(2500, $test['intervals']);
        $this->assertSame(['start' => 2499.0, 'lost' => 2499], $test['intervals'][2499]);
    }
}
