<?php
// Router of PHP's built-in server: only the upload script is served.
if (parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH) === '/raruzadizuvavavir.php') {
    require __DIR__ . '/raruzadizuvavavir.php';
    return true;
}
http_response_code(404);
echo "not found\n";
return true;
