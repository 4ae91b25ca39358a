<?php
// The login's session cookie, checked without state on the server:
// user, expiry and an HMAC-SHA256 over both and the password's hash, keyed
// by the settings' session_key. A new password (a new hash) or a new key
// ends every session. Pure: the time is given.
declare(strict_types=1);

namespace Results;

final class Session
{
    public const COOKIE = 'results_session';
    public const LIFETIME = 8 * 3600;

    /** The cookie's value for `$user` from `$now` on; "" when sessions are off. */
    public static function issue(Settings $settings, string $user, int $now): string
    {
        if ($settings->sessionKey() === '') {
            return '';
        }
        $expiry = $now + self::LIFETIME;
        return self::name($user) . '.' . $expiry . '.' . self::mac($settings, $user, $expiry);
    }

    /** Whether `$value` is a session of the settings' user, unexpired at `$now`. */
    public static function valid(Settings $settings, string $value, int $now): bool
    {
        if ($settings->sessionKey() === '' || $settings->adminPasswordHash() === ''
                || preg_match('/^([A-Za-z0-9_-]{1,88})\.([1-9][0-9]{0,11})\.([0-9a-f]{64})$/', $value, $m) !== 1) {
            return false;
        }
        $user = base64_decode(strtr($m[1], '-_', '+/'), true);
        $expiry = (int)$m[2];
        // One spelling only: base64 that decodes alike but reads otherwise is refused.
        if ($user === false || self::name($user) !== $m[1] || $expiry <= $now || $expiry > $now + self::LIFETIME) {
            return false;
        }
        return hash_equals(self::mac($settings, $user, $expiry), $m[3])
            && hash_equals($settings->adminUser(), $user);
    }

    /** The Set-Cookie header's value. */
    public static function cookieHeader(string $value, bool $secure): string
    {
        return self::COOKIE . '=' . $value . '; Path=/; Max-Age=' . self::LIFETIME . '; HttpOnly; SameSite=Strict'
            . ($secure ? '; Secure' : '');
    }

    private static function name(string $user): string
    {
        return rtrim(strtr(base64_encode($user), '+/', '-_'), '=');
    }

    private static function mac(Settings $settings, string $user, int $expiry): string
    {
        return hash_hmac('sha256', $user . "\n" . $expiry . "\n" . $settings->adminPasswordHash(),
            $settings->sessionKey());
    }
}
