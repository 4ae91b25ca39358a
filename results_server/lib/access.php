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
     * password (then a new session cookie to set, when sessions are on).
     * A failed password is logged with the client's address and counted;
     * a client past its failed logins gets 429 without a password check,
     * whatever cookie it sends.
     *
     * @return array{0: ?Response, 1: ?string} the refusal (none: let in), and the Set-Cookie value to send
     */
    public static function check(Settings $settings, Request $request, int $now): array
    {
        $session = $request->cookies[Session::COOKIE] ?? null;
        if (is_string($session) && Session::valid($settings, $session, $now)) {
            return [null, null];
        }
        [$user] = self::basicCredentials($request->server);
        if ($user === null) {
            return [self::refusal(), null];
        }
        $client = self::clientAddress($settings, $request->server);
        $limit = $settings->failedLoginsPerHour();
        if ($limit > 0) {
            [$failures, $oldest] = Database::run($settings, fn ($pdo) => LoginLimit::failures($pdo, $client, $now));
            $wait = LoginLimit::refusedFor($failures, $oldest, $limit, $now);
            if ($wait > 0) {
                return [Response::text(429, "too many failed logins ($failures in the last hour)",
                    [['Retry-After', (string)$wait]]), null];
            }
        }
        if (self::loggedIn($settings, $request->server)) {
            $value = Session::issue($settings, $settings->adminUser(), $now);
            return [null, $value === '' ? null
                : Session::cookieHeader($value, self::isHttps($settings, $request->server))];
        }
        // The user name is the client's: logged short and with its odd bytes escaped.
        $shown = addcslashes(substr($user, 0, 64), "\0..\37\"\\\177..\377");
        error_log("results: failed login as \"$shown\" from $client");
        if ($limit > 0) {
            Database::run($settings, fn ($pdo) => LoginLimit::record($pdo, $client, $now));
        }
        return [self::refusal(), null];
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

    /** The 401 answer that asks for the login. */
    public static function refusal(): Response
    {
        return Response::text(401, '401 login required',
            [['WWW-Authenticate', 'Basic realm="Line test results", charset="UTF-8"']]);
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
