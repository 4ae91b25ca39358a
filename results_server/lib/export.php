<?php
// The export's formats: a JSON line per test, or a CSV row per test whose
// cells a spreadsheet never takes for a formula.
declare(strict_types=1);

namespace Results;

final class Export
{
    public const CSV_COLUMNS = ['id', 'arrival', 'client_address', 'parsed', 'log_size', 'peer_address',
        'peer_port', 'local_address', 'local_port', 'start', 'end', 'bytes', 'bits_per_second', 'jitter_ms',
        'lost', 'total', 'intervals', 'verified', 'stream_server', 'stream_id', 'stream_network', 'stream_rate_bps',
        'stream_seconds', 'stream_started', 'stream_ended', 'stream_end', 'stream_datagrams_sent', 'stream_bytes_sent'];
    // The stream's fields as the CSV's last columns name them.
    private const STREAM_FIELDS = ['server', 'id', 'network', 'rate_bps', 'seconds', 'started', 'ended', 'end',
        'datagrams_sent', 'bytes_sent'];

    private const JSON_FLAGS = JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE
        | JSON_PRESERVE_ZERO_FRACTION | JSON_THROW_ON_ERROR;
    // Intervals written at once: a few hundred kilobytes at most.
    private const INTERVALS_PER_WRITE = 1000;

    /**
     * Writes a test's JSON line, its intervals last, read as it goes.
     *
     * @param resource $out
     * @param array<string, mixed> $test without its intervals
     * @param iterable<array<string, int|float>> $intervals
     */
    public static function writeJson($out, array $test, iterable $intervals): void
    {
        $text = substr(json_encode($test, self::JSON_FLAGS), 0, -1) . ',"intervals":[';
        $count = 0;
        foreach ($intervals as $interval) {
            $text .= ($count === 0 ? '' : ',') . json_encode($interval, self::JSON_FLAGS);
            if (++$count % self::INTERVALS_PER_WRITE === 0) {
                self::write($out, $text);
                $text = '';
            }
        }
        self::write($out, $text . "]}\n");
    }

    /** @param resource $out @param list<string|int|float> $cells */
    public static function writeCsv($out, array $cells): void
    {
        // No escape character: a backslash is a byte like any other, and a
        // quote is doubled as RFC 4180 and every spreadsheet read it.
        if (fputcsv($out, $cells, ',', '"', '') === false) {
            throw new \RuntimeException('export cannot be written');
        }
    }

    /** @param resource $out */
    private static function write($out, string $text): void
    {
        if ($text !== '' && fwrite($out, $text) !== strlen($text)) {
            throw new \RuntimeException('export cannot be written');
        }
    }

    /**
     * @param array<string, mixed> $test
     * @return list<string>
     */
    public static function csvRow(array $test, int $intervalCount): array
    {
        $s = $test['summary'] ?? [];
        $p = $test['peer'] ?? [];
        $row = [
            $test['id'], $test['arrival'], $test['client_address'], $test['parsed'] ? 'true' : 'false',
            $test['log_size'], $p['peer_address'] ?? '', $p['peer_port'] ?? '', $p['local_address'] ?? '',
            $p['local_port'] ?? '', $s['start'] ?? '', $s['end'] ?? '', $s['bytes'] ?? '',
            $s['bits_per_second'] ?? '', $s['jitter_ms'] ?? '', $s['lost'] ?? '', $s['total'] ?? '',
            $intervalCount, isset($test['stream']) ? 'true' : 'false',
        ];
        foreach (self::STREAM_FIELDS as $field) {
            $row[] = $test['stream'][$field] ?? '';
        }
        return array_map([self::class, 'cell'], $row);
    }

    // A spreadsheet must not take a value from outside for a formula: one
    // that starts with a sign, "@", a tab or a CR (which some read past)
    // and is not a plain number gets a leading quote.
    public static function cell(string|int|float $value): string
    {
        $v = (string)$value;
        return $v !== '' && str_contains("=+-@\t\r", $v[0]) && !is_numeric($v) ? "'" . $v : $v;
    }
}
