<?php
// Sets the login of the results pages: reads the password from standard
// input (one line) and writes the user and the password's hash into
// DATA_DIR/results.ini, keeping every other setting, and a random
// session_key when there is none. Run as root it works as the data
// directory's owner, so the file gets that owner and group and mode 0640
// and the service's PHP-FPM user reads it.
//   php set-password.php DATA_DIR USER < password-file
declare(strict_types=1);

require __DIR__ . '/../lib/settings.php';
require __DIR__ . '/../lib/addresses.php';
require __DIR__ . '/../lib/privileges.php';

use Results\Privileges;
use Results\Settings;

function fail(string $message, int $code = 1): never
{
    fwrite(STDERR, $message . "\n");
    exit($code);
}

if (PHP_SAPI !== 'cli' || $argc !== 3) {
    fail('usage: php set-password.php DATA_DIR USER < password', 2);
}
[, $dir, $user] = $argv;
if (!is_dir($dir)) {
    fail("no such directory: $dir", 2);
}
if (preg_match('/^[^\s:=]{1,64}$/', $user) !== 1) {
    fail("the user name must be 1 to 64 characters without spaces, ':' or '='", 2);
}
$password = rtrim((string)fgets(STDIN), "\r\n");
if (strlen($password) < 8) {
    fail('the password must have at least 8 characters', 2);
}

try {
    Privileges::becomeOwnerOf($dir);
} catch (RuntimeException $e) {
    fail($e->getMessage());
}
$path = $dir . '/results.ini';
$text = Settings::defaultText();
if (file_exists($path) || is_link($path)) {
    // Whoever owns the directory can put a link here: it is never followed.
    try {
        $text = Settings::readPlainFile($path);
    } catch (RuntimeException $e) {
        fail($e->getMessage() . (is_link($path) || !is_file($path) ? '' : ' (it must belong to the owner of '
            . "$dir: chown it, or run install.sh, which does)"));
    }
}
$text = Settings::withValue($text, 'admin_user', $user);
$text = Settings::withValue($text, 'admin_password_hash', password_hash($password, PASSWORD_DEFAULT));
if (Settings::parse($text)['session_key'] === '') {
    $text = Settings::withValue($text, 'session_key', bin2hex(random_bytes(32)));
}

$owner = stat($dir);
if ($owner === false) {
    fail("cannot read the owner of $dir");
}
// A new file of a random name, created only if nothing of that name
// exists ('x': O_CREAT | O_EXCL, which never follows a link), born 0640.
$aside = $dir . '/.results.ini.' . bin2hex(random_bytes(8));
$previousMask = umask(0137);
$file = @fopen($aside, 'xb');
umask($previousMask);
if ($file === false) {
    fail("cannot create a file in $dir");
}
$written = fwrite($file, $text) === strlen($text) && fflush($file);
$mine = fstat($file);
$there = lstat($aside);
fclose($file);
// The name must still be the file made here.
$same = $mine !== false && $there !== false && $mine['ino'] === $there['ino'] && $mine['dev'] === $there['dev']
    && ($there['mode'] & 0170000) === 0100000;
if (!$written || !$same || !rename($aside, $path)) {
    @unlink($aside);
    fail("cannot write $path");
}
// The file is the caller's (the directory's owner's, when root ran this);
// it gets the directory's group where the caller may give it.
if ($there['gid'] !== $owner['gid']) {
    @chgrp($path, $owner['gid']);
}
$final = lstat($path);
$name = fn (int $uid) => (posix_getpwuid($uid) ?: ['name' => (string)$uid])['name'];
$group = fn (int $gid) => (posix_getgrgid($gid) ?: ['name' => (string)$gid])['name'];
printf("login for %s written to %s (owner %s, group %s, mode %04o)\n", $user, $path, $name($final['uid']),
    $group($final['gid']), $final['mode'] & 0777);
