# Build stage: the same setup script the tests use, so the container path and
# the tested path install the same packages.
FROM debian:bookworm AS build
WORKDIR /src
COPY scripts/setup scripts/setup
RUN bash scripts/setup && rm -rf /var/lib/apt/lists/*
COPY . .
RUN cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=OFF \
 && cmake --build build -j"$(nproc)" --target tolvane

# Runtime stage: only the shared libraries the executable links.
FROM debian:bookworm-slim
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      ca-certificates libcpp-httplib0.11 libcurl4 libyaml-cpp0.7 libsqlite3-0 libzip4 libre2-9 libicu72 libssl3 \
 && rm -rf /var/lib/apt/lists/* \
 && groupadd -g 10001 tolvane && useradd -u 10001 -g 10001 -M -d /data tolvane \
 && mkdir -p /data && chown 10001:10001 /data
COPY --from=build /src/build/tolvane /usr/local/bin/tolvane
USER 10001:10001
VOLUME /data
EXPOSE 8080
ENTRYPOINT ["/usr/local/bin/tolvane"]
CMD ["serve"]
