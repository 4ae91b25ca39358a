<?php
// The front controller's work: the route of the request, the settings,
// the login where the route needs it, then the page's handler. Failures
// inside a handler answer 500 without details and go to the error log.
declare(strict_types=1);

namespace Results;

final class App
{
    public static function run(): void
    {
        $method = (string)($_SERVER['REQUEST_METHOD'] ?? 'GET');
        $path = (string)parse_url((string)($_SERVER['REQUEST_URI'] ?? '/'), PHP_URL_PATH);
        $route = Routes::match($method, $path);
        if ($route === null) {
            self::plain(404, 'not found');
            return;
        }
        if (isset($route['allow'])) {
            header('Allow: ' . implode(', ', $route['allow']));
            self::plain(405, implode(' or ', $route['allow']) . ' only');
            return;
        }
        $request = new Request($method, $path, $route['params'], $_GET, $_SERVER);
        try {
            $settings = Service::settings();
        } catch (\Throwable $e) {
            error_log('results: ' . $e->getMessage());
            if ($route['login']) {
                Access::refuse();
            } else {
                self::plain(500, 'service unavailable');
            }
            return;
        }
        if ($route['login']) {
            [$allowed, $cookie] = Access::check($settings, $request->server, $_COOKIE, time());
            if (!$allowed) {
                Access::refuse();
                return;
            }
            if ($cookie !== null) {
                header('Set-Cookie: ' . $cookie);
            }
        }
        $handler = 'Results\\Pages\\' . $route['handler'];
        try {
            $handler($request, $settings);
        } catch (BadQuery $e) {
            Html::error(400, $e->getMessage());
        } catch (\Throwable $e) {
            error_log('results: ' . $path . ': ' . $e->getMessage());
            if (headers_sent()) {
                self::cutAnswer();
            }
            while (ob_get_level() > 0) {
                ob_end_clean();
            }
            Html::error(500, 'The results could not be read.');
        }
    }

    /**
     * An answer whose status went out as 200 failed part-way (an export):
     * the worker ends without finishing the request, so nginx closes the
     * connection without the last chunk and the client sees a broken
     * answer, not a short one that looks complete.
     */
    private static function cutAnswer(): void
    {
        if (PHP_SAPI === 'fpm-fcgi' && function_exists('posix_kill')) {
            posix_kill(getmypid(), 9);
        }
        // PHP's built-in server (development only) ends every answer with
        // the connection: nothing there tells a cut one apart.
        exit(1);
    }

    /** A short plain-text answer. */
    public static function plain(int $status, string $text): void
    {
        http_response_code($status);
        header('Content-Type: text/plain; charset=utf-8');
        header('Cache-Control: no-store');
        echo $text, "\n";
    }
}
