<?php
// Reference results server: stores each upload received as form field
// "userfile" in the directory named by RESULTS_STORE_DIR, as
//   <stamp>.upload  the file's bytes, exactly as PHP's multipart parser gave them
//   <stamp>.json    the file name sent, the request's Content-Type header,
//                   the part's own type, the size and the arrival time.
// The sender's file name is kept as data only, never used as a path.

$storeDir = getenv('RESULTS_STORE_DIR');
if ($storeDir === false || $storeDir === '' || !is_dir($storeDir)) {
    http_response_code(500);
    echo "no store directory\n";
    return;
}
if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
    http_response_code(405);
    echo "POST only\n";
    return;
}
$upload = $_FILES['userfile'] ?? null;
if ($upload === null || !is_array($upload) || is_array($upload['error'])
        || $upload['error'] !== UPLOAD_ERR_OK) {
    http_response_code(400);
    echo "no userfile\n";
    return;
}

$arrival = microtime(true);
// Arrival time first, so the names sort in the order the uploads came in.
$stamp = sprintf('%s-%06d-%s', gmdate('Ymd\THis', (int)$arrival),
                 (int)(fmod($arrival, 1.0) * 1000000), bin2hex(random_bytes(4)));
$target = $storeDir . DIRECTORY_SEPARATOR . $stamp;

if (!move_uploaded_file($upload['tmp_name'], $target . '.upload')) {
    http_response_code(500);
    echo "not stored\n";
    return;
}
$meta = [
    'file_name' => $upload['name'],
    'content_type_header' => $_SERVER['CONTENT_TYPE'] ?? '',
    'part_content_type' => $upload['type'],
    'size' => $upload['size'],
    'arrival' => gmdate('Y-m-d\TH:i:s', (int)$arrival) . sprintf('.%06dZ', (int)(fmod($arrival, 1.0) * 1000000)),
];
// Written after the upload itself: a .json file means the upload is complete.
file_put_contents($target . '.json.part', json_encode($meta, JSON_PRETTY_PRINT | JSON_UNESCAPED_SLASHES) . "\n");
rename($target . '.json.part', $target . '.json');
echo "OK\n";
