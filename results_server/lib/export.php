<?php
// The export's formats: a JSON line per test, or a CSV row per test whose
// cells a spreadsheet never takes for a formula.
declare(strict_types=1);

namespace Results;

final class Export
{
    public const CSV_COLUMNS = ['id', 'arrival', 'client_address', 'parsed', 'log_size', 'peer_address',
        'peer_port', 'local_address', 'local_port', 'start', 'end', 'bytes', 'bits_per_second', 'jitter_ms',
        'lost', 'total', 'intervals'];

    /** @param array<string, mixed> $test */
    public static function jsonLine(array $test): string
    {
        return json_encode($test, JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE
            | JSON_PRESERVE_ZERO_FRACTION | JSON_THROW_ON_ERROR) . "\n";
    }

    /** @param resource $out @param list<string|int|float> $cells */
    public static function csvLine($out, array $cells): void
    {
        fputcsv($out, $cells);
    }

    /**
     * @param array<string, mixed> $test
     * @return list<string>
     */
    public static function csvRow(array $test): array
    {
        $s = $test['summary'] ?? [];
        $p = $test['peer'] ?? [];
        $row = [
            $test['id'], $test['arrival'], $test['client_address'], $test['parsed'] ? 'true' : 'false',
            $test['log_size'], $p['peer_address'] ?? '', $p['peer_port'] ?? '', $p['local_address'] ?? '',
            $p['local_port'] ?? '', $s['start'] ?? '', $s['end'] ?? '', $s['bytes'] ?? '',
            $s['bits_per_second'] ?? '', $s['jitter_ms'] ?? '', $s['lost'] ?? '', $s['total'] ?? '',
            count($test['intervals']),
        ];
        return array_map([self::class, 'cell'], $row);
    }

    // A spreadsheet must not take a value from outside for a formula.
    private static function cell(string|int|float $value): string
    {
        $v = (string)$value;
        return $v !== '' && str_contains('=+-@', $v[0]) && !is_numeric($v) ? "'" . $v : $v;
    }
}
