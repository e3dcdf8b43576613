#!/usr/bin/perl
# Writes a MaxMind DB from lines "network<TAB>country<TAB>region<TAB>city" on standard input:
# write_mmdb.pl OUT.mmdb < ranges.tsv. IPv4 networks land in the IPv4 part of an IPv6 tree.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my %types = (country => 'utf8_string', region => 'uint16', city => 'uint32');
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 28,
    database_type            => 'flx-test',
    languages                => ['en'],
    description              => { en => 'ranges written by the geo test' },
    map_key_type_callback    => sub { $types{ $_[0] } },
    remove_reserved_networks => 0,
);
while (my $line = <STDIN>) {
    chomp $line;
    my ($net, $country, $region, $city) = split /\t/, $line;
    $tree->insert_network($net, { country => $country, region => $region + 0, city => $city + 0 });
}
open my $fh, '>:raw', $ARGV[0] or die "open $ARGV[0]: $!";
$tree->write_tree($fh);
close $fh or die "close: $!";
