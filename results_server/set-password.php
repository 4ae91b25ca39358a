<?php
// Sets the login of the results pages: reads the password from standard
// input (one line) and writes the user and the password's hash into
// DATA_DIR/results.ini, keeping every other setting.
//   php set-password.php DATA_DIR USER < password-file
declare(strict_types=1);

require __DIR__ . '/lib/settings.php';

use Results\Settings;

if (PHP_SAPI !== 'cli' || $argc !== 3) {
    fwrite(STDERR, "usage: php set-password.php DATA_DIR USER < password\n");
    exit(2);
}
[, $dir, $user] = $argv;
if (!is_dir($dir)) {
    fwrite(STDERR, "no such directory: $dir\n");
    exit(2);
}
if (preg_match('/^[^\s:=]{1,64}$/', $user) !== 1) {
    fwrite(STDERR, "the user name must be 1 to 64 characters without spaces, ':' or '='\n");
    exit(2);
}
$password = rtrim((string)fgets(STDIN), "\r\n");
if (strlen($password) < 8) {
    fwrite(STDERR, "the password must have at least 8 characters\n");
    exit(2);
}

$path = $dir . '/results.ini';
$text = is_file($path) ? file_get_contents($path) : Settings::defaultText();
$text = Settings::withValue($text, 'admin_user', $user);
$text = Settings::withValue($text, 'admin_password_hash', password_hash($password, PASSWORD_DEFAULT));
$aside = $path . '.new';
if (file_put_contents($aside, $text) === false || !chmod($aside, 0640) || !rename($aside, $path)) {
    fwrite(STDERR, "cannot write $path\n");
    exit(1);
}
echo "login for $user written to $path\n";
