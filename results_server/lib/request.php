<?php
// What a handler gets of the request: its method, path, the path's
// parameters from the route table, the query and the server variables.
declare(strict_types=1);

namespace Results;

final class Request
{
    /**
     * @param list<string> $params
     * @param array<string, mixed> $query
     * @param array<string, mixed> $server
     */
    public function __construct(
        public readonly string $method,
        public readonly string $path,
        public readonly array $params,
        public readonly array $query,
        public readonly array $server,
    ) {
    }
}
