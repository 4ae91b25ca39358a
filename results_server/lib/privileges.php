<?php
// The operator's scripts may be run as root. The data directory belongs
// to the service's user, who can put a link or a file of any name into
// it at any moment; so a script run as root first becomes that owner
// (user, group and that user's groups) and touches the directory only
// with the owner's rights. Command lines stay as they are.
declare(strict_types=1);

namespace Results;

final class Privileges
{
    /**
     * Run as root: becomes the owner and group of `$dir`, unless root owns
     * it. Does nothing for any other user.
     */
    public static function becomeOwnerOf(string $dir): void
    {
        if (posix_geteuid() !== 0) {
            return;
        }
        $info = @stat($dir);
        if ($info === false) {
            throw new \RuntimeException("cannot read the owner of $dir");
        }
        if ($info['uid'] === 0) {
            return;
        }
        $user = posix_getpwuid($info['uid']);
        // Without a name there is no list of the user's groups to take in
        // place of root's.
        if ($user === false) {
            throw new \RuntimeException("$dir belongs to user {$info['uid']}, who has no entry in the user database");
        }
        if (!posix_initgroups($user['name'], $info['gid']) || !posix_setgid($info['gid'])
                || !posix_setuid($info['uid']) || posix_geteuid() !== $info['uid'] || posix_getegid() !== $info['gid']) {
            throw new \RuntimeException("cannot become $dir's owner {$user['name']}");
        }
        // libpq and others look for their files (~/.pgpass) in the home of the user now in effect.
        putenv('HOME=' . $user['dir']);
    }
}
