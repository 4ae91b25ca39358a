<?php
// Who is asking: the login that every page and export needs, and the
// client's address for the stored test.
declare(strict_types=1);

namespace Results;

final class Access
{
    /**
     * True when the request carries the administrator's user and password.
     * Without a password hash in the settings nobody gets in.
     *
     * @param array<string, mixed> $server
     */
    public static function loggedIn(Settings $settings, array $server): bool
    {
        $hash = $settings->adminPasswordHash();
        if ($hash === '' || $settings->adminUser() === '') {
            return false;
        }
        [$user, $password] = self::basicCredentials($server);
        if ($user === null) {
            return false;
        }
        // Both checks always run, so a wrong user takes as long as a wrong password.
        $userMatches = hash_equals($settings->adminUser(), $user);
        $passwordMatches = password_verify($password, $hash);
        return $userMatches && $passwordMatches;
    }

    /**
     * The login check of a page: a valid session cookie, or the user and
     * password (then a new session cookie to set, when sessions are on). A
     * failed password is logged with the client's address.
     *
     * @param array<string, mixed> $server
     * @param array<string, mixed> $cookies
     * @return array{0: bool, 1: ?string} whether the request is let in, and the Set-Cookie value to send
     */
    public static function check(Settings $settings, array $server, array $cookies, int $now): array
    {
        $session = $cookies[Session::COOKIE] ?? null;
        if (is_string($session) && Session::valid($settings, $session, $now)) {
            return [true, null];
        }
        if (self::loggedIn($settings, $server)) {
            $value = Session::issue($settings, $settings->adminUser(), $now);
            return [true, $value === '' ? null : Session::cookieHeader($value, self::isHttps($settings, $server))];
        }
        [$user] = self::basicCredentials($server);
        if ($user !== null) {
            // The user name is the client's: logged short and with its odd bytes escaped.
            $shown = addcslashes(substr($user, 0, 64), "\0..\37\"\\\177..\377");
            error_log("results: failed login as \"$shown\" from " . self::clientAddress($settings, $server));
        }
        return [false, null];
    }

    /**
     * @param array<string, mixed> $server
     * @return array{0: ?string, 1: string}
     */
    private static function basicCredentials(array $server): array
    {
        if (isset($server['PHP_AUTH_USER']) && is_string($server['PHP_AUTH_USER'])) {
            return [$server['PHP_AUTH_USER'], (string)($server['PHP_AUTH_PW'] ?? '')];
        }
        $header = (string)($server['HTTP_AUTHORIZATION'] ?? '');
        if (preg_match('/^Basic\s+([A-Za-z0-9+\/=]+)$/i', $header, $m) !== 1) {
            return [null, ''];
        }
        $decoded = base64_decode($m[1], true);
        if ($decoded === false || !str_contains($decoded, ':')) {
            return [null, ''];
        }
        [$user, $password] = explode(':', $decoded, 2);
        return [$user, $password];
    }

    /** Sends the 401 answer and nothing else. */
    public static function refuse(): void
    {
        http_response_code(401);
        header('WWW-Authenticate: Basic realm="Line test results", charset="UTF-8"');
        header('Content-Type: text/plain; charset=utf-8');
        header('Cache-Control: no-store');
        echo "401 login required\n";
    }

    /**
     * The address of the client: the peer's, or, when the peer is one of
     * the trusted proxies, the last hop in X-Forwarded-For that is not
     * itself a trusted proxy. A hop is read as an address (brackets and a
     * port taken off); a malformed one ends the walk, since nothing before
     * it can be trusted.
     *
     * @param array<string, mixed> $server
     */
    public static function clientAddress(Settings $settings, array $server): string
    {
        $peer = (string)($server['REMOTE_ADDR'] ?? '');
        $trusted = $settings->trustedProxies();
        if (!isset($server['HTTP_X_FORWARDED_FOR']) || !Addresses::contains($trusted, $peer)) {
            return $peer;
        }
        $hops = array_reverse(explode(',', (string)$server['HTTP_X_FORWARDED_FOR']));
        foreach ($hops as $hop) {
            $address = Addresses::hop($hop);
            if ($address === null) {
                break;
            }
            if (!Addresses::contains($trusted, $address)) {
                return $address;
            }
        }
        return $peer;
    }

    /**
     * Whether the client reached the service over HTTPS: the web server
     * says so, or a trusted proxy that ended TLS says so in
     * X-Forwarded-Proto.
     *
     * @param array<string, mixed> $server
     */
    public static function isHttps(Settings $settings, array $server): bool
    {
        $https = strtolower((string)($server['HTTPS'] ?? ''));
        if ($https !== '' && $https !== 'off') {
            return true;
        }
        $forwarded = explode(',', (string)($server['HTTP_X_FORWARDED_PROTO'] ?? ''));
        return strtolower(trim(end($forwarded))) === 'https'
            && Addresses::contains($settings->trustedProxies(), (string)($server['REMOTE_ADDR'] ?? ''));
    }
}
