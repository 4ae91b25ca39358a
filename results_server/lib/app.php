<?php
// The front controller: the request from PHP's globals, its path checked
// against its normal form, the route, the settings, the login where the
// route needs it, then the handler's Response, sent here and nowhere else.
// Every refusal (400, 413, 429, 503) leaves one error-log line with its
// reason and the client; failures inside a handler answer 500 without
// details and go to the error log.
declare(strict_types=1);

namespace Results;

final class App
{
    /** Seconds a client is asked to wait after a 503. */
    public const RETRY_AFTER = 30;

    public static function run(): void
    {
        // PHP drops file parts past max_file_uploads with a warning before
        // any code runs: the only trace of them.
        $moreFiles = str_contains((string)(error_get_last()['message'] ?? ''),
            'Maximum number of allowable file uploads');
        $request = new Request((string)($_SERVER['REQUEST_METHOD'] ?? 'GET'), '', [], $_GET, $_SERVER, $_COOKIE,
            $_FILES, $moreFiles);
        self::send(self::answer($request));
    }

    /** The answer to a request, whatever happens on the way. */
    public static function answer(Request $request): Response
    {
        $target = (string)($request->server['REQUEST_URI'] ?? '/');
        $path = Path::normal($target);
        if ($path === null) {
            return self::refused($request, null, Response::text(400, 'path not in its normal form'),
                'path not in its normal form: ' . self::shown($target));
        }
        $request = new Request($request->method, $path, [], $request->query, $request->server, $request->cookies,
            $request->files, $request->moreFiles);
        $route = Routes::match($request->method, $path);
        if ($route === null) {
            return Response::text(404, 'not found');
        }
        if (isset($route['allow'])) {
            return Response::text(405, implode(' or ', $route['allow']) . ' only',
                [['Allow', implode(', ', $route['allow'])]]);
        }
        $request = $request->withParams($route['params']);
        try {
            $settings = Service::settings($request->server);
        } catch (\Throwable $e) {
            error_log('results: ' . $e->getMessage());
            return $route['login'] ? Access::refusal() : Response::text(500, 'service unavailable');
        }
        try {
            $cookie = null;
            if ($route['login']) {
                [$refusal, $cookie] = Access::check($settings, $request, time());
                if ($refusal !== null) {
                    return $refusal->status === 401 ? $refusal : self::refused($request, $settings, $refusal);
                }
            }
            $response = ($route['handler'])($request, $settings);
            if ($cookie !== null) {
                $response = $response->withHeader('Set-Cookie', $cookie);
            }
            return in_array($response->status, [400, 413, 429, 503], true)
                ? self::refused($request, $settings, $response) : $response;
        } catch (BadQuery $e) {
            return self::refused($request, $settings, Html::error(400, $e->getMessage()), $e->getMessage());
        } catch (StoreUnavailable $e) {
            return self::refused($request, $settings, Response::unavailable('store unavailable', self::RETRY_AFTER),
                $e->getMessage());
        } catch (\Throwable $e) {
            error_log('results: ' . $path . ': ' . $e->getMessage());
            return Html::error(500, 'The results could not be read.');
        }
    }

    /** A refusal as it goes out, with its line in the error log. */
    private static function refused(Request $request, ?Settings $settings, Response $response,
        string $reason = ''): Response
    {
        if ($reason === '') {
            $reason = trim(strtok($response->body, "\n") ?: '');
        }
        $client = (string)($request->server['REMOTE_ADDR'] ?? '');
        if ($settings !== null) {
            $client = Access::clientAddress($settings, $request->server);
        }
        error_log(sprintf('results: %d %s %s from %s: %s', $response->status, self::shown($request->method),
            self::shown($request->path === '' ? '-' : $request->path), $client, $reason));
        return $response;
    }

    // A client's text in a log line: short, with its odd bytes escaped.
    private static function shown(string $text): string
    {
        return addcslashes(substr($text, 0, 200), "\0..\37\"\\\177..\377");
    }

    /** Sends an answer; runs its stream and then its after-work. */
    public static function send(Response $response): void
    {
        http_response_code($response->status);
        foreach ($response->headers as [$name, $value]) {
            header("$name: $value", false);
        }
        if ($response->stream === null) {
            echo $response->body;
        } else {
            $out = fopen('php://output', 'wb');
            try {
                ($response->stream)($out);
                fclose($out);
            } catch (\Throwable $e) {
                error_log('results: ' . (string)($_SERVER['REQUEST_URI'] ?? '') . ': ' . $e->getMessage());
                self::cutAnswer();
            }
        }
        if ($response->after !== null) {
            if (function_exists('fastcgi_finish_request')) {
                fastcgi_finish_request();
            }
            ($response->after)();
        }
    }

    /**
     * An answer whose status went out as 200 failed part-way (an export):
     * the worker ends without finishing the request, so nginx closes the
     * connection without the last chunk and the client sees a broken
     * answer, not a short one that looks complete.
     */
    private static function cutAnswer(): never
    {
        if (PHP_SAPI === 'fpm-fcgi' && function_exists('posix_kill')) {
            posix_kill(getmypid(), 9);
        }
        // PHP's built-in server (development only) ends every answer with
        // the connection: nothing there tells a cut one apart.
        exit(1);
    }
}
