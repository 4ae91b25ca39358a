<?php
// The relay's upload: a multipart POST whose part "userfile" holds the
// measurement log. Open to every client (the relay has no login); stored
// whole or refused.
declare(strict_types=1);

namespace Results\Pages;

use Results\Access;
use Results\App;
use Results\Database;
use Results\Purge;
use Results\Request;
use Results\Settings;
use Results\Store;

const MAX_UPLOAD_BODY = 1048576;

function upload(Request $request, Settings $settings): void
{
    if ((int)($request->server['CONTENT_LENGTH'] ?? 0) > MAX_UPLOAD_BODY) {
        App::plain(413, 'body over 1 MiB');
        return;
    }
    $file = $_FILES['userfile'] ?? null;
    if (!is_array($file) || !is_int($file['error'] ?? null) || $file['error'] !== UPLOAD_ERR_OK
            || !is_uploaded_file($file['tmp_name'])) {
        App::plain(400, 'no userfile part');
        return;
    }
    try {
        $log = file_get_contents($file['tmp_name']);
        if ($log === false) {
            throw new \RuntimeException('upload cannot be read');
        }
        $arrival = microtime(true);
        $id = Store::add(Database::open($settings), [
            'name' => (string)$file['name'],
            'content_type' => (string)($request->server['CONTENT_TYPE'] ?? ''),
            'log' => $log,
            'client_address' => Access::clientAddress($settings, $request->server),
            'arrival' => gmdate('Y-m-d\TH:i:s', (int)$arrival) . sprintf('.%06dZ', (int)(fmod($arrival, 1.0) * 1e6)),
        ]);
    } catch (\Throwable $e) {
        error_log('results: upload not stored: ' . $e->getMessage());
        App::plain(500, 'not stored');
        return;
    }
    App::plain(200, "OK $id");
    if ($settings->purgeEvery() > 0 && $id % $settings->purgeEvery() === 0) {
        purgeAfterAnswer($settings);
    }
}

// The relay has its answer first; the purge runs in this worker after it.
function purgeAfterAnswer(Settings $settings): void
{
    if (function_exists('fastcgi_finish_request')) {
        fastcgi_finish_request();
    }
    try {
        $result = Purge::run(Database::open($settings), $settings, time());
        if ($result !== null && $result !== [0, 0]) {
            error_log("results: purged $result[0] tests for their age and $result[1] for the size bound");
        }
    } catch (\Throwable $e) {
        error_log('results: purge failed: ' . $e->getMessage());
    }
}
