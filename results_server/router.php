<?php
// Router of PHP's built-in server, the fallback where nginx is missing:
// the same paths as nginx.conf.in, everything else 404.
declare(strict_types=1);

$path = (string)parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
$script = match (true) {
    $path === '/raruzadizuvavavir.php' => 'raruzadizuvavavir.php',
    $path === '/results/' => 'results.php',
    preg_match('#^/results/[1-9][0-9]{0,17}$#', $path) === 1 => 'test.php',
    preg_match('#^/results/[1-9][0-9]{0,17}/log$#', $path) === 1 => 'log.php',
    $path === '/results.jsonl', $path === '/results.csv' => 'export.php',
    default => null,
};
if ($script === null) {
    http_response_code(404);
    header('Content-Type: text/plain; charset=utf-8');
    echo "not found\n";
    return true;
}
require __DIR__ . '/public/' . $script;
return true;
