<?php
// Failed logins by client address, kept in the store so every front
// machine and every worker counts the same: past `failed_logins_per_hour`
// failures within the last hour a client gets 429 without a password
// check, whatever cookie it sends. The rule is pure; the counting is in
// the store.
declare(strict_types=1);

namespace Results;

use PDO;

final class LoginLimit
{
    public const WINDOW_SECONDS = 3600;

    /**
     * Whether a client with `$failures` failed logins in the window, the
     * oldest at `$oldest`, is refused now, and for how many seconds.
     *
     * @return int 0 when the login is let through, else the seconds until one more is
     */
    public static function refusedFor(int $failures, ?int $oldest, int $limit, int $now): int
    {
        if ($limit === 0 || $failures < $limit || $oldest === null) {
            return 0;
        }
        return max(1, $oldest + self::WINDOW_SECONDS - $now);
    }

    /** @return array{0: int, 1: ?int} the client's failures within the window and the oldest one's time */
    public static function failures(PDO $pdo, string $client, int $now): array
    {
        $query = $pdo->prepare('SELECT COUNT(*) AS n, MIN(at) AS oldest FROM login_failures
            WHERE client_address = ? AND at > ?');
        $query->execute([$client, $now - self::WINDOW_SECONDS]);
        $row = $query->fetch();
        return [(int)$row['n'], $row['oldest'] === null ? null : (int)$row['oldest']];
    }

    /** Counts one failure of the client and forgets its failures older than the window. */
    public static function record(PDO $pdo, string $client, int $now): void
    {
        Database::writeTransaction($pdo, function () use ($pdo, $client, $now): void {
            $pdo->prepare('DELETE FROM login_failures WHERE client_address = ? AND at <= ?')
                ->execute([$client, $now - self::WINDOW_SECONDS]);
            $pdo->prepare('INSERT INTO login_failures (client_address, at) VALUES (?, ?)')->execute([$client, $now]);
        });
    }

    /** Forgets every failure older than the window (the purge calls it). */
    public static function forgetOld(PDO $pdo, int $now): void
    {
        Database::writeTransaction($pdo, function () use ($pdo, $now): void {
            $pdo->prepare('DELETE FROM login_failures WHERE at <= ?')->execute([$now - self::WINDOW_SECONDS]);
        });
    }
}
