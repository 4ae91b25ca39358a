<?php
// What a handler gets of the request: its method, path, the path's
// parameters from the route table, the query, the server variables, the
// cookies and the uploaded files. App makes it from PHP's globals; a test
// makes it by hand.
declare(strict_types=1);

namespace Results;

final class Request
{
    /**
     * @param list<string> $params
     * @param array<string, mixed> $query
     * @param array<string, mixed> $server
     * @param array<string, mixed> $cookies
     * @param array<string, mixed> $files
     * @param bool $moreFiles whether the body held more file parts than PHP takes (max_file_uploads)
     */
    public function __construct(
        public readonly string $method,
        public readonly string $path,
        public readonly array $params = [],
        public readonly array $query = [],
        public readonly array $server = [],
        public readonly array $cookies = [],
        public readonly array $files = [],
        public readonly bool $moreFiles = false,
    ) {
    }

    /** The same request with the route's parameters. */
    public function withParams(array $params): self
    {
        return new self($this->method, $this->path, $params, $this->query, $this->server, $this->cookies,
            $this->files, $this->moreFiles);
    }
}
