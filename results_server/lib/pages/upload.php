<?php
// The relay's upload: a multipart POST whose part "userfile" holds the
// measurement log. Open to every client (the relay has no login); stored
// whole or refused. The relay posts once and never again, so a valid
// upload is refused only by a limit (size), and one the store cannot take
// now answers 503 with the cause in the error log.
declare(strict_types=1);

namespace Results\Pages;

use Results\Access;
use Results\Database;
use Results\Purge;
use Results\Request;
use Results\Response;
use Results\Settings;
use Results\Store;
use Results\StoreUnavailable;

const MAX_UPLOAD_BODY = 1048576;

function upload(Request $request, Settings $settings): Response
{
    if ((int)($request->server['CONTENT_LENGTH'] ?? 0) > MAX_UPLOAD_BODY) {
        return Response::text(413, 'body over 1 MiB');
    }
    if ($request->moreFiles) {
        // Not the relay's body: which part would be its log?
        return Response::text(400, 'more than one file part');
    }
    $file = $request->files['userfile'] ?? null;
    $error = is_array($file) ? ($file['error'] ?? null) : null;
    if (!is_int($error)) {
        // Several parts of that name (userfile[]) come as a list: not the relay's.
        return Response::text(400, 'no userfile part');
    }
    switch ($error) {
        case UPLOAD_ERR_OK:
            break;
        case UPLOAD_ERR_INI_SIZE:
        case UPLOAD_ERR_FORM_SIZE:
            return Response::text(413, 'file over 1 MiB');
        case UPLOAD_ERR_NO_TMP_DIR:
        case UPLOAD_ERR_CANT_WRITE:
        case UPLOAD_ERR_EXTENSION:
            throw new StoreUnavailable("the upload could not be received (PHP upload error $error)");
        default:
            return Response::text(400, $error === UPLOAD_ERR_PARTIAL ? 'userfile part cut short' : 'no userfile part');
    }
    if (!is_string($file['tmp_name'] ?? null) || !is_uploaded_file($file['tmp_name'])) {
        return Response::text(400, 'no userfile part');
    }
    $log = @file_get_contents($file['tmp_name']);
    if ($log === false) {
        throw new StoreUnavailable('the uploaded file cannot be read');
    }
    $arrival = microtime(true);
    $upload = [
        'name' => (string)($file['name'] ?? ''),
        'content_type' => (string)($request->server['CONTENT_TYPE'] ?? ''),
        'log' => $log,
        'client_address' => Access::clientAddress($settings, $request->server),
        'arrival' => gmdate('Y-m-d\TH:i:s', (int)$arrival) . sprintf('.%06dZ', (int)(fmod($arrival, 1.0) * 1e6)),
    ];
    try {
        // Store::add works in one write transaction alone.
        $id = Database::run($settings, fn ($pdo) => Store::add($pdo, $upload,
            $settings->testServers() !== []), writesOnly: true);
    } catch (\PDOException $e) {
        // Full disk, a lock held past its time, a database that refuses.
        throw new StoreUnavailable('not stored: ' . $e->getMessage(), 0, $e);
    }
    $answer = Response::text(200, "OK $id");
    if ($settings->purgeEvery() > 0 && $id % $settings->purgeEvery() === 0) {
        return $answer->thenRun(fn () => purgeAfterAnswer($settings));
    }
    return $answer;
}

// Runs in this worker after the relay has its answer.
function purgeAfterAnswer(Settings $settings): void
{
    try {
        $result = Database::run($settings, fn ($pdo) => Purge::run($pdo, $settings, time()));
        if ($result === null) {
            error_log('results: purge skipped: another purge is running');
        } elseif ($result !== [0, 0, 0]) {
            error_log("results: purged $result[0] tests for their age and $result[1] for the size bound, "
                . "and $result[2] streams no upload matched");
        }
    } catch (\Throwable $e) {
        error_log('results: purge failed: ' . $e->getMessage());
    }
}
