<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;
use Results\Routes;

final class RoutesTest extends TestCase
{
    /** @return array<string, array{string, string, ?string, bool, list<string>}> */
    public static function routes(): array
    {
        return [
            'upload' => ['POST', '/raruzadizuvavavir.php', 'upload', false, []],
            'list' => ['GET', '/results/', 'testList', true, []],
            'overview' => ['GET', '/results/overview', 'overview', true, []],
            'list by HEAD' => ['HEAD', '/results/', 'testList', true, []],
            'bare list path' => ['GET', '/results', 'toList', false, []],
            'test' => ['GET', '/results/42', 'testPage', true, ['42']],
            'log' => ['GET', '/results/123456789012345678/log', 'testLog', true, ['123456789012345678']],
            'jsonl' => ['GET', '/results.jsonl', 'export', true, ['jsonl']],
            'csv' => ['GET', '/results.csv', 'export', true, ['csv']],
            'health' => ['GET', '/healthz', 'health', false, []],
        ];
    }

    /** @dataProvider routes */
    public function testEachPathHasItsHandler(string $method, string $path, string $handler, bool $login,
        array $params): void
    {
        $route = Routes::match($method, $path);
        $this->assertSame('Results\\Pages\\' . $handler, (new ReflectionFunction($route['handler']))->getName());
        $this->assertSame(['login' => $login, 'params' => $params], ['login' => $route['login'],
            'params' => $route['params']]);
    }

    public function testUnknownPathsHaveNoRoute(): void
    {
        foreach (['/', '/results/0', '/results/abc', '/results/1/log/x', '/results/01', '/lib/store.php',
                  '/public/index.php', '/index.php', '/results.ini', '/results/1234567890123456789',
                  '/raruzadizuvavavir.php/x', '/results.csv.php'] as $path) {
            $this->assertNull(Routes::match('GET', $path), $path);
        }
    }

    public function testAnotherMethodIsToldWhichOneTheRouteTakes(): void
    {
        $this->assertSame(['allow' => ['POST']], Routes::match('GET', '/raruzadizuvavavir.php'));
        $this->assertSame(['allow' => ['POST']], Routes::match('PUT', '/raruzadizuvavavir.php'));
        $this->assertSame(['allow' => ['GET']], Routes::match('POST', '/results/'));
        $this->assertSame(['allow' => ['GET']], Routes::match('DELETE', '/results/7'));
    }
}
