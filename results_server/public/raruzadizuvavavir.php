<?php
// The relay's upload: a multipart POST whose part "userfile" holds the
// measurement log. Open to every client (the relay has no login); stored
// whole or refused.
declare(strict_types=1);

require __DIR__ . '/../lib/service.php';

use Results\Access;
use Results\Database;
use Results\Service;
use Results\Store;

const MAX_BODY = 1048576;

function answer(int $status, string $text): void
{
    http_response_code($status);
    header('Content-Type: text/plain; charset=utf-8');
    echo $text, "\n";
}

if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
    header('Allow: POST');
    answer(405, 'POST only');
    return;
}
if ((int)($_SERVER['CONTENT_LENGTH'] ?? 0) > MAX_BODY) {
    answer(413, 'body over 1 MiB');
    return;
}
$file = $_FILES['userfile'] ?? null;
if (!is_array($file) || !is_int($file['error'] ?? null) || $file['error'] !== UPLOAD_ERR_OK
        || !is_uploaded_file($file['tmp_name'])) {
    answer(400, 'no userfile part');
    return;
}

try {
    $log = file_get_contents($file['tmp_name']);
    if ($log === false) {
        throw new RuntimeException('upload cannot be read');
    }
    $settings = Service::settings();
    $arrival = microtime(true);
    $id = Store::add(Database::open($settings), [
        'name' => (string)$file['name'],
        'content_type' => (string)($_SERVER['CONTENT_TYPE'] ?? ''),
        'log' => $log,
        'client_address' => Access::clientAddress($settings, $_SERVER),
        'arrival' => gmdate('Y-m-d\TH:i:s', (int)$arrival) . sprintf('.%06dZ', (int)(fmod($arrival, 1.0) * 1e6)),
    ]);
} catch (Throwable $e) {
    error_log('results: upload not stored: ' . $e->getMessage());
    answer(500, 'not stored');
    return;
}
answer(200, "OK $id");
