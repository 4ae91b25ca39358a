<?php
// What a handler answers: a status, headers and a body, or for an export
// a stream that writes the body as it goes. Only App sends it.
declare(strict_types=1);

namespace Results;

final class Response
{
    /**
     * @param list<array{0: string, 1: string}> $headers
     * @param ?\Closure(resource): void $stream writes the body after the headers went out
     */
    public function __construct(
        public readonly int $status,
        public readonly array $headers = [],
        public readonly string $body = '',
        public readonly ?\Closure $stream = null,
        public readonly ?\Closure $after = null,
    ) {
    }

    /** The same answer with work for the worker once the client has it (the purge after an upload). */
    public function thenRun(\Closure $after): self
    {
        return new self($this->status, $this->headers, $this->body, $this->stream, $after);
    }

    /** A short plain-text answer: the one place such answers are made. */
    public static function text(int $status, string $text, array $headers = []): self
    {
        return new self($status, array_merge([['Content-Type', 'text/plain; charset=utf-8'],
            ['Cache-Control', 'no-store']], $headers), $text . "\n");
    }

    /** A refusal for a while: 503 with the seconds to wait before asking again. */
    public static function unavailable(string $text, int $retryAfter): self
    {
        return self::text(503, $text, [['Retry-After', (string)$retryAfter]]);
    }

    public function withHeader(string $name, string $value): self
    {
        return new self($this->status, array_merge($this->headers, [[$name, $value]]), $this->body, $this->stream,
            $this->after);
    }

    /** The first value of a header, by name in any case; null when absent. */
    public function header(string $name): ?string
    {
        foreach ($this->headers as [$n, $v]) {
            if (strcasecmp($n, $name) === 0) {
                return $v;
            }
        }
        return null;
    }
}
