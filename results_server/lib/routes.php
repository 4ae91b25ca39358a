<?php
// The service's paths: one table that the front controller reads. A new
// page is one row here and one handler under pages/.
declare(strict_types=1);

namespace Results;

final class Routes
{
    /**
     * Method, path pattern (its groups become the handler's parameters),
     * handler in Results\Pages, and whether the login is needed.
     *
     * @var list<array{0: string, 1: string, 2: string, 3: bool}>
     */
    public const TABLE = [
        ['POST', '#^/raruzadizuvavavir\.php$#', 'upload', false],
        ['GET', '#^/healthz$#', 'health', false],
        ['GET', '#^/results$#', 'toList', false],
        ['GET', '#^/results/$#', 'testList', true],
        ['GET', '#^/results/overview$#', 'overview', true],
        ['GET', '#^/results/([1-9][0-9]{0,17})$#', 'testPage', true],
        ['GET', '#^/results/([1-9][0-9]{0,17})/log$#', 'testLog', true],
        ['GET', '#^/results\.(jsonl|csv)$#', 'export', true],
    ];

    /**
     * The route of a request: its row with the path's groups, a list of
     * the methods the path takes when the method is not one of them, or
     * null for an unknown path. HEAD is served as GET.
     *
     * @return array{handler: string, login: bool, params: list<string>}|array{allow: list<string>}|null
     */
    public static function match(string $method, string $path): ?array
    {
        $allow = [];
        foreach (self::TABLE as [$routeMethod, $pattern, $handler, $login]) {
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
