<?php
// The service's paths: one table that the front controller reads. A new
// page is one row here and one handler under pages/. Each row holds the
// handler itself, so a misspelt name fails when the table loads.
declare(strict_types=1);

namespace Results;

final class Routes
{
    /**
     * Method, path pattern (its groups become the handler's parameters),
     * handler, and whether the login is needed.
     *
     * @return list<array{0: string, 1: string, 2: \Closure(Request, Settings): Response, 3: bool}>
     */
    public static function table(): array
    {
        static $table = null;
        return $table ??= [
            ['POST', '#^/raruzadizuvavavir\.php$#', Pages\upload(...), false],
            ['GET', '#^/healthz$#', Pages\health(...), false],
            ['GET', '#^/results$#', Pages\toList(...), false],
            ['GET', '#^/results/$#', Pages\testList(...), true],
            ['GET', '#^/results/overview$#', Pages\overview(...), true],
            ['GET', '#^/results/unreported$#', Pages\unreported(...), true],
            ['GET', '#^/results/([1-9][0-9]{0,17})$#', Pages\testPage(...), true],
            ['GET', '#^/results/([1-9][0-9]{0,17})/log$#', Pages\testLog(...), true],
            ['GET', '#^/results\.(jsonl|csv)$#', Pages\export(...), true],
        ];
    }

    /**
     * The route of a request: its handler with the path's groups, a list
     * of the methods the path takes when the method is not one of them, or
     * null for an unknown path. HEAD is served as GET.
     *
     * @return array{handler: \Closure(Request, Settings): Response, login: bool, params: list<string>}|array{allow: list<string>}|null
     */
    public static function match(string $method, string $path): ?array
    {
        $allow = [];
        foreach (self::table() as [$routeMethod, $pattern, $handler, $login]) {
            if (preg_match($pattern, $path, $m) !== 1) {
                continue;
            }
            if ($method === $routeMethod || ($method === 'HEAD' && $routeMethod === 'GET')) {
                return ['handler' => $handler, 'login' => $login, 'params' => array_slice($m, 1)];
            }
            $allow[] = $routeMethod;
        }
        return $allow === [] ? null : ['allow' => $allow];
    }
}
