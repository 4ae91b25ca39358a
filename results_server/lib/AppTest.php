<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;
use Results\App;
use Results\Request;

/** The front controller and the handlers, without a web server: each answer is a Response. */
final class AppTest extends TestCase
{
    private string $dir;
    private string|false $previousLog;

    protected function setUp(): void
    {
        $this->dir = sys_get_temp_dir() . '/results-app-' . bin2hex(random_bytes(6));
        mkdir($this->dir, 0700);
        $hash = password_hash('secret password', PASSWORD_BCRYPT, ['cost' => 4]);
        file_put_contents($this->dir . '/results.ini', "admin_user=op\nadmin_password_hash=$hash\n");
        $this->previousLog = ini_set('error_log', $this->dir . '/errors');
    }

    protected function tearDown(): void
    {
        ini_set('error_log', (string)$this->previousLog);
        foreach (glob($this->dir . '/{,.}*', GLOB_BRACE) as $file) {
            if (is_file($file)) {
                unlink($file);
            }
        }
        rmdir($this->dir);
    }

    private function answer(string $method, string $target, array $server = [], array $files = []): Results\Response
    {
        parse_str((string)parse_url($target, PHP_URL_QUERY), $query);
        return App::answer(new Request($method, '', [], $query, $server + ['REQUEST_URI' => $target,
            'REMOTE_ADDR' => '198.51.100.4', 'RESULTS_DATA_DIR' => $this->dir], [], $files));
    }

    /** @return array<string, array{string, string, array, int, string}> */
    public static function answers(): array
    {
        $basic = ['HTTP_AUTHORIZATION' => 'Basic ' . base64_encode('op:secret password')];
        return [
            'health' => ['GET', '/healthz', [], 200, "ok\n"],
            'a path read two ways' => ['POST', '//healthz|/raruzadizuvavavir.php', [], 400,
                "path not in its normal form\n"],
            'unknown' => ['GET', '/nothing', [], 404, "not found\n"],
            'another method' => ['GET', '/raruzadizuvavavir.php', [], 405, "POST only\n"],
            'an upload without its part' => ['POST', '/raruzadizuvavavir.php', [], 400, "no userfile part\n"],
            'an upload over 1 MiB' => ['POST', '/raruzadizuvavavir.php', ['CONTENT_LENGTH' => '1048577'], 413,
                "body over 1 MiB\n"],
            'a page without the login' => ['GET', '/results/', [], 401, "401 login required\n"],
            'a page with it' => ['GET', '/results/?page=1', $basic, 200, ''],
            'a bad query' => ['GET', '/results/?from=2026-02-30', $basic, 400, ''],
            'no such test' => ['GET', '/results/5', $basic, 404, ''],
        ];
    }

    /** @dataProvider answers */
    public function testEachRequestGetsItsAnswer(string $method, string $target, array $server, int $status,
        string $body): void
    {
        $response = $this->answer($method, $target, $server);
        $this->assertSame($status, $response->status);
        if ($body !== '') {
            $this->assertSame($body, $response->body);
            $this->assertSame('text/plain; charset=utf-8', $response->header('Content-Type'));
        }
    }

    public function testAnUploadOfMoreThanOneFilePartIsRefused(): void
    {
        $response = App::answer(new Request('POST', '', [], [], ['REQUEST_URI' => '/raruzadizuvavavir.php',
            'REMOTE_ADDR' => '198.51.100.4', 'RESULTS_DATA_DIR' => $this->dir], [],
            ['userfile' => ['name' => 'a', 'error' => UPLOAD_ERR_OK, 'tmp_name' => '/nonexistent']], true));
        $this->assertSame([400, "more than one file part\n"], [$response->status, $response->body]);
    }

    public function testRefusalsLeaveOneLineEachWithReasonAndClient(): void
    {
        $this->answer('POST', '/raruzadizuvavavir.php');
        $this->answer('GET', '/results%2F');
        $this->answer('GET', '/nothing');
        $lines = file($this->dir . '/errors', FILE_IGNORE_NEW_LINES);
        $this->assertCount(2, $lines);
        $this->assertStringEndsWith('results: 400 POST /raruzadizuvavavir.php from 198.51.100.4: no userfile part',
            $lines[0]);
        $this->assertStringEndsWith('from 198.51.100.4: path not in its normal form: /results%2F', $lines[1]);
    }

    public function testAStoreThatCannotBeReachedIs503WithRetryAfter(): void
    {
        file_put_contents($this->dir . '/results.ini', "dsn=sqlite:/nonexistent/results.sqlite\n");
        $response = $this->answer('GET', '/healthz');
        $this->assertSame([503, '30'], [$response->status, $response->header('Retry-After')]);
        $this->assertStringContainsString('results: 503 GET /healthz from 198.51.100.4: health check: store unreachable',
            file_get_contents($this->dir . '/errors'));
    }

    public function testAnExportIsAStreamWrittenOnlyWhenSent(): void
    {
        $basic = ['HTTP_AUTHORIZATION' => 'Basic ' . base64_encode('op:secret password')];
        $response = $this->answer('GET', '/results.csv', $basic);
        $this->assertSame(200, $response->status);
        $this->assertSame('attachment; filename="results.csv"', $response->header('Content-Disposition'));
        $this->assertSame('', $response->body);
        $out = fopen('php://memory', 'w+b');
        ob_start();
        ($response->stream)($out);
        ob_end_clean();
        rewind($out);
        $this->assertStringStartsWith('id,arrival,', stream_get_contents($out));
    }
}
