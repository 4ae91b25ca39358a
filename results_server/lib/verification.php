<?php
// What a test's page says of its stream: verified (the operator's server
// sent it, and how much of it arrived) or not; nothing where no test
// server is configured. Pure.
declare(strict_types=1);

namespace Results;

final class Verification
{
    public const NOT_VERIFIED = "Not verified: no stream from the operator's servers reached this address at that time";

    /**
     * @param ?array<string, int|string> $stream the test's stream (Query::streamFromRow)
     * @param ?array<string, int|float> $summary the test's summary
     */
    public static function line(?array $stream, ?array $summary, bool $serversConfigured): string
    {
        if ($stream === null) {
            return $serversConfigured ? self::NOT_VERIFIED : '';
        }
        $sent = (int)$stream['rate_bps'];
        $line = sprintf('Verified: sent by %s at %s Mbit/s for %d s from %s', $stream['server'],
            self::mbit($sent), $stream['seconds'], Html::time((string)$stream['started']));
        if ($summary === null) {
            return $line . '; no report of what arrived';
        }
        $received = (float)$summary['bits_per_second'];
        $lost = $summary['total'] > 0 ? 100.0 * $summary['lost'] / $summary['total'] : 0.0;
        return $line . sprintf('; received %s Mbit/s (%.1f %% of the rate sent), lost %s %%', self::mbit($received),
            100.0 * $received / $sent, self::number($lost));
    }

    private static function mbit(float|int $bitsPerSecond): string
    {
        return self::number($bitsPerSecond / 1e6);
    }

    // Up to two decimals, none that say nothing: "20", "19.87", "0.5".
    private static function number(float $value): string
    {
        $text = rtrim(rtrim(sprintf('%.2f', $value), '0'), '.');
        return $text === '-0' ? '0' : $text;
    }
}
